/*
 * Holds the operate screen's current day: its dates, its entry source over the master database and
 * the imported index CSVs attached to an in-memory database. A call to day answers from the cache,
 * from a freshly built day, or from a transient error day that is not cached. index_current then
 * re-attaches the indexes when the registry rows or their CSV files have changed, without
 * rebuilding the source. Failures become error fields on the day or log entries, so one bad index
 * does not cost the day its races.
 */
#include "bridge/operate_state.hpp"

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"
#include "engine/index/index_files.hpp"
#include "engine/source/master_days.hpp"
#include "screens/operate/operate_view.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/crash.hpp"
#include "screens/shared/wording.hpp"

namespace trv::bridge {

using common::json;
using common::ordered_json;
namespace fs = std::filesystem;
namespace sq = trv::common::sqlite;

namespace {

// Reads the exception in flight, so it has to be called from inside a catch block.
void log_failure(std::string_view what) noexcept {
  screens::crash::write_crash_log("thread", screens::crash::exception_text(std::current_exception()) + " (" + std::string(what) + ")");
}

// Turns an exception into an identifier and text pair, trying the identifier-bearing type first,
// then the general error type, then plain what().
std::pair<std::string, std::string> identified(const std::exception& e) {
  if (const auto* id = dynamic_cast<const common::IdentifierError*>(&e)) return {id->identifier(), id->detail()};
  if (const auto* err = dynamic_cast<const common::Error*>(&e)) return {err->kind(), err->message()};
  return {"Error", e.what()};
}

}  // namespace

OperateState::OperateState(OperateContext context) : context_(std::move(context)) {}

OperateState::~OperateState() { reset(false); }

// Hashes the list of pairs of canonical row and file facts, in registry order, so reordering the
// rows also changes the result. A file's facts are its size and modification time, as in [2048,
// mtime], or null when the row has no path to a regular file.
std::string OperateState::fingerprint(const std::vector<ordered_json>& rows) {
  json list = json::array();
  for (const ordered_json& r : rows) {
    // A CSV rewritten at the same path is a new index: its size and time count.
    json file = nullptr;
    const auto path = r.find("csv_path");
    std::error_code ec;
    if (path != r.end() && path->is_string() && fs::is_regular_file(path->get<std::string>(), ec)) {
      const std::string csv = path->get<std::string>();
      try {
        file = {static_cast<std::int64_t>(fs::file_size(csv)), common::mtime_ns(csv)};
      } catch (const std::exception&) {
        file = nullptr;  // gone between the two looks: read as missing
      }
    }
    list.push_back({json(screens::app_settings::canonical_index_row(r)), file});
  }
  return common::sha256_hex(common::canonical_json(list));
}

// The returned reference points into cached_ or transient_, so it is good only until a later call
// replaces or resets that day.
OperateDay& OperateState::day(const std::optional<std::string>& target_date) {
  // Checked before the cache, so even a day already built is not handed out during an import;
  // cached_ itself is left as it is.
  if (context_.import_running) {
    if (const auto reason = context_.import_running()) {
      transient_ = OperateDay{};
      transient_.error = std::pair(std::string(UI_OPERATE_MASTER_BUSY), *reason);
      return transient_;
    }
  }
  if (cached_) {
    // No requested date means whichever day is cached. A day built without a date carries the one
    // build settled on, so asking for that date by name later also hits the cache.
    if (!target_date || cached_->target_date == target_date) return *cached_;
    reset(false);
  }
  const fs::path master = context_.master_db();
  std::error_code ec;
  // The missing-file answer goes to transient_, so the next call looks for the file again.
  if (!fs::is_regular_file(master, ec)) {
    transient_ = OperateDay{};
    transient_.error = std::pair(std::string(UI_OPERATE_MASTER_MISSING), std::string(screens::wording::OPERATE_MASTER_MISSING_TEXT));
    return transient_;
  }
  // A day whose build failed is cached too, error included, and is returned until a reset or a
  // request for another date.
  cached_ = build(target_date);
  return *cached_;
}

std::unique_ptr<OperateDay> OperateState::build(const std::optional<std::string>& target_date) {
  auto day = std::make_unique<OperateDay>();
  day->target_date = target_date;
  const fs::path master = context_.master_db();
  try {
    {
      sq::Connection conn = engine::open_master_ro(master);
      day->dates = engine::carded_dates(conn);
      if (!day->target_date) day->target_date = engine::ready_target_date(conn, day->dates, context_.today());
    }
    day->source = std::make_unique<engine::PrevDayEntrySource>(
        master, day->target_date.value_or(std::string()), context_.today(), day->dates,
        context_.training_params ? context_.training_params() : engine::TrainingParams{});
    // Index load failures are caught inside; an exception that still gets out lands in the
    // handlers below and costs the day its source.
    attach_indexes(*day);
  } catch (const common::IdentifierError& e) {
    day->source.reset();
    // A day without a card gets the screen's own wording; other identifiers pass on the
    // exception's detail. Neither is logged, unlike the handler below.
    const bool no_card = e.identifier() == "PD_NO_CARD";
    day->error = std::pair(e.identifier(), no_card ? std::string(screens::wording::OPERATE_NO_RACES) : e.detail());
  } catch (const std::exception& e) {
    log_failure("operate source");
    day->source.reset();
    const auto [kind, text] = identified(e);
    day->error = std::pair(kind, text);
  }
  return day;
}

// Starts from nothing each time: the provider goes before the connection it was attached to is
// closed, and old metadata and errors are cleared.
void OperateState::attach_indexes(OperateDay& day) {
  day.index_provider.reset();
  if (day.index_conn.is_open()) day.index_conn.close();
  day.index_meta.clear();
  day.index_error.reset();
  const std::vector<ordered_json> rows = context_.index_registry ? context_.index_registry() : std::vector<ordered_json>{};
  // Recorded before the files are read, so a CSV rewritten during loading is noticed at the next
  // index_current. A failed load keeps its fingerprint as well and is not retried until a row or
  // file changes.
  day.index_fingerprint = fingerprint(rows);
  std::vector<engine::ImportedIndex> imports;
  for (const ordered_json& raw : rows) {
    const ordered_json row = screens::app_settings::fill_direction(raw);
    const auto path = row.find("csv_path");
    if (path == row.end() || !path->is_string() || path->get<std::string>().empty()) continue;
    try {
      const json meta = {{"id", row.value("id", std::string())},
                         {"name", row.value("name", std::string())},
                         {"direction", row.value("direction", std::string())},
                         {"sentinel_values", row.contains("sentinel_values") ? json(row["sentinel_values"]) : json::array()}};
      imports.push_back(engine::load_index_csv(path->get<std::string>(), meta));
    } catch (const std::exception& e) {
      log_failure("operate index");
      day.index_error = identified(e);
      // One unreadable CSV leaves the day with no index at all, even if earlier ones loaded.
      // Nothing has been attached yet, so there is nothing to undo.
      return;
    }
  }
  if (imports.empty()) return;
  day.index_conn = sq::Connection::open_memory();
  for (const engine::ImportedIndex& imp : imports) {
    day.index_provider = std::make_unique<engine::ExternalIndexProvider>(imp.attach(day.index_conn));
    day.index_meta.push_back(imp.index_meta());
  }
}

OperateDay& OperateState::index_current(OperateDay& day) {
  const std::vector<ordered_json> rows = context_.index_registry ? context_.index_registry() : std::vector<ordered_json>{};
  if (!day.index_fingerprint || *day.index_fingerprint != fingerprint(rows)) attach_indexes(day);
  return day;
}

// Three answers: true when at least one JRA race of the day is covered, false when none is or the
// index failed to load, and none when there is no index, no source or the count failed.
std::optional<bool> OperateState::index_covered(OperateDay& day) {
  if (!day.index_provider) {
    if (day.index_error) return false;
    return std::nullopt;
  }
  if (!day.source) return std::nullopt;
  try {
    return day.index_provider->covered_race_count(jra_race_ids(*day.source, day.source->race_ids())) > 0;
  } catch (const std::exception&) {
    log_failure("operate index coverage");
    return std::nullopt;
  }
}

// Drops a race only when its course code reads as a number outside the JRA range. A missing row,
// an unreadable code or a failed lookup keeps the id.
std::vector<std::string> OperateState::jra_race_ids(engine::DayEntrySource& source, const std::vector<std::string>& race_ids) {
  std::vector<std::string> out;
  for (const std::string& id : race_ids) {
    std::optional<engine::RaceRow> row;
    try {
      row = source.race_row(id);
    } catch (const common::IdentifierError&) {
      // A refusal (a changed database among them) is the view's to report.
      out.push_back(id);
      continue;
    } catch (const std::exception&) {
      log_failure("operate race row");
      out.push_back(id);
      continue;
    }
    const json code = row ? screens::operate::cell_json(*row, "course_code") : json(nullptr);
    std::optional<std::int64_t> n;
    if (code.is_number_integer()) n = code.get<std::int64_t>();
    else if (code.is_string() && common::is_ascii_digits(code.get<std::string>()) && code.get<std::string>().size() < 10) {
      n = std::stoll(code.get<std::string>());
    }
    if (!n || (*n >= engine::JRA_COURSE_CODE_MIN && *n <= engine::JRA_COURSE_CODE_MAX)) out.push_back(id);
  }
  return out;
}

// With keep_source only kept_ is cleared and the cached day survives.
void OperateState::reset(bool keep_source) {
  kept_.reset();
  if (keep_source || !cached_) return;
  // Moved out first, so cached_ is empty even if a close below throws. Source and index are closed
  // in separate try blocks, so a failure in one does not skip the other.
  std::unique_ptr<OperateDay> day = std::move(cached_);
  try {
    if (day->source) day->source->close();
  } catch (const std::exception&) {
    log_failure("operate source close");
  }
  try {
    day->index_provider.reset();
    if (day->index_conn.is_open()) day->index_conn.close();
  } catch (const std::exception&) {
    log_failure("operate index close");
  }
}

}  // namespace trv::bridge

/*
 * Prepares one race day and runs rules on it. build_day settles the date from the master database,
 * creates the pre-day source and attaches the registered index files. raceday_material then picks
 * the odds: final odds for a confirmed day if they can be read, otherwise the race-day snapshot.
 * apply_to_day checks the rule file, narrows the races and hands everything to apply_rule. The
 * OperateDay carries the shared state between these steps, and many failures are kept as
 * identifier and message so that a later step can report them.
 */
#include "screens/operate/operate_day.hpp"

#include "common/dates.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/index/index_files.hpp"
#include "engine/odds/final_odds.hpp"
#include "engine/rules/rule_store.hpp"
#include "engine/source/master_days.hpp"
#include "engine/source/raceday_source.hpp"
#include "jvlink/raceday/snapshot.hpp"
#include "screens/operate/operate_apply.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/condition_tree.hpp"
#include "screens/shared/crash.hpp"
#include "screens/shared/refusal.hpp"
#include "screens/shared/rules_store.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::operate {

using common::json;
using common::ordered_json;
namespace fs = std::filesystem;
namespace sq = trv::common::sqlite;
namespace w = screens::wording;

namespace {

constexpr std::string_view RULE_OUTSIDE_NOTE = "保存済みルールの置き場にあるルールのファイルだけを当てられます。";
constexpr std::string_view RULE_MISSING_NOTE = "このルールのファイルが見つかりません（一覧を読み直してください）。";
constexpr std::string_view RACEDAY_NO_ODDS_NOTE = "当日情報にオッズが1件も入っていません";

// Must be called from inside a catch block, since the text comes from std::current_exception().
void log_failure(std::string_view what) noexcept {
  crash::write_crash_log("thread", crash::exception_text(std::current_exception()) + " (" + std::string(what) + ")");
}

std::pair<std::string, std::string> identified(const std::exception& e) {
  if (const auto* id = dynamic_cast<const common::IdentifierError*>(&e)) return {id->identifier(), id->detail()};
  if (const auto* err = dynamic_cast<const common::Error*>(&e)) return {err->kind(), err->message()};
  return {"Error", e.what()};
}

// Registry rows without a text id are left out, so they add no column to the stage table or the
// catalogue.
std::vector<std::string> index_columns(const std::vector<ordered_json>& rows) {
  std::vector<std::string> out;
  for (const ordered_json& r : rows) {
    if (r.contains("id") && r["id"].is_string()) out.push_back(r["id"].get<std::string>());
  }
  return out;
}

}  // namespace

// Source and index are closed in separate try blocks, so a failure in the first is logged and the
// second is still released.
void OperateDay::close() noexcept {
  try {
    if (source) source->close();
  } catch (const std::exception&) {
    log_failure("operate source close");
  }
  try {
    // The provider was attached to this connection, so it goes first; the other order would leave
    // it holding a closed one.
    index_provider.reset();
    if (index_conn.is_open()) index_conn.close();
  } catch (const std::exception&) {
    log_failure("operate index close");
  }
}

// Hashes one pair per registry row: the canonical row and either [size, modification time] or null
// when there is no readable file. The pairs form a list, so reordering the registry also changes
// the fingerprint.
std::string index_fingerprint(const std::vector<ordered_json>& registry) {
  json list = json::array();
  for (const ordered_json& r : registry) {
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
    list.push_back({json(app_settings::canonical_index_row(r)), file});
  }
  return common::sha256_hex(common::canonical_json(list));
}

// The returned day is never null. On failure its source is empty and its error is set, which is
// the state apply_to_day tests first.
std::unique_ptr<OperateDay> build_day(const fs::path& master, const std::optional<std::string>& target_date,
                                      const std::string& today, const engine::TrainingParams& training_params,
                                      const std::vector<ordered_json>& registry) {
  auto day = std::make_unique<OperateDay>();
  day->target_date = target_date;
  try {
    {
      // The braces end this connection's life before the source is built on the same database.
      sq::Connection conn = engine::open_master_ro(master);
      day->dates = engine::carded_dates(conn);
      // A date given by the caller is kept; only a missing one is chosen here. If none is found
      // either, the source below receives an empty string.
      if (!day->target_date) day->target_date = engine::ready_target_date(conn, day->dates, today);
    }
    day->source = std::make_unique<engine::PrevDayEntrySource>(master, day->target_date.value_or(std::string()), today,
                                                               day->dates, training_params);
    attach_indexes(*day, registry);
  } catch (const common::IdentifierError& e) {
    // The failure may have come after the source was made, while attaching indexes, so it is
    // dropped here to keep "error set" and "no source" together.
    day->source.reset();
    // A day without a card is an ordinary outcome and gets its own wording. Identifier errors are
    // not logged, unlike the unexpected ones below.
    const bool no_card = e.identifier() == "PD_NO_CARD";
    day->error = std::pair(e.identifier(), no_card ? std::string(w::OPERATE_NO_RACES) : e.detail());
  } catch (const std::exception& e) {
    log_failure("operate source");
    day->source.reset();
    day->error = identified(e);
  }
  return day;
}

// Starts by clearing all index state, provider before connection, so it can be called again on the
// same day after the registry changes. The fingerprint is stored before loading, so it also
// describes an attempt that failed.
void attach_indexes(OperateDay& day, const std::vector<ordered_json>& registry) {
  day.index_provider.reset();
  if (day.index_conn.is_open()) day.index_conn.close();
  day.index_meta.clear();
  day.index_error.reset();
  day.index_fingerprint = index_fingerprint(registry);
  std::vector<engine::ImportedIndex> imports;
  for (const ordered_json& raw : registry) {
    const ordered_json row = app_settings::fill_direction(raw);
    const auto path = row.find("csv_path");
    // A row with no path is skipped and is not an error.
    if (path == row.end() || !path->is_string() || path->get<std::string>().empty()) continue;
    try {
      const json meta = {{"id", row.value("id", std::string())},
                         {"name", row.value("name", std::string())},
                         {"direction", row.value("direction", std::string())},
                         {"sentinel_values", row.contains("sentinel_values") ? json(row["sentinel_values"]) : json::array()}};
      imports.push_back(engine::load_index_csv(path->get<std::string>(), meta));
    } catch (const std::exception& e) {
      // One unreadable file ends the whole attempt. The imports are still local at this point, so
      // the day is left with no provider, no index metadata and the error, never with part of the
      // indexes.
      log_failure("operate index");
      day.index_error = identified(e);
      return;
    }
  }
  if (imports.empty()) return;
  // All imports go into one in-memory connection, which the day has to keep open for as long as
  // the provider is in use.
  day.index_conn = sq::Connection::open_memory();
  for (const engine::ImportedIndex& imp : imports) {
    day.index_provider = std::make_unique<engine::ExternalIndexProvider>(imp.attach(day.index_conn));
    day.index_meta.push_back(imp.index_meta());
  }
}

// Three answers: true when at least one race has index rows, false when none has or the index
// files failed to load, and no value when there is no index, no source or the lookup itself
// failed.
std::optional<bool> index_covered(OperateDay& day) {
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

// Drops a race only when its course code is known to lie outside the range. A race that cannot be
// read, or whose code is missing or unreadable, stays in the list so that the application can deal
// with it.
std::vector<std::string> jra_race_ids(engine::DayEntrySource& source, const std::vector<std::string>& race_ids) {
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
    const json code = row ? cell_json(*row, "course_code") : json(nullptr);
    std::optional<std::int64_t> n;
    // The code may be stored as a number or as digits, so "05" reads as 5. The length limit keeps
    // std::stoll from overflowing.
    if (code.is_number_integer()) n = code.get<std::int64_t>();
    else if (code.is_string() && common::is_ascii_digits(code.get<std::string>()) && code.get<std::string>().size() < 10) {
      n = std::stoll(code.get<std::string>());
    }
    if (!n || (*n >= engine::JRA_COURSE_CODE_MIN && *n <= engine::JRA_COURSE_CODE_MAX)) out.push_back(id);
  }
  return out;
}

fs::path snapshot_path(const fs::path& workdir, const std::string& date) { return jvlink::snapshot_path_for(workdir, date); }

// Returns null when there is no snapshot file, an object with "error" when it cannot be used, and
// otherwise its path, times, date and number of odds. raceday_material tells the three apart by
// exactly these shapes.
ordered_json raceday_state(const fs::path& path, const std::string& date) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return nullptr;
  sq::Connection conn;
  try {
    conn = jvlink::open_snapshot(path);
  } catch (const jvlink::RacedaySourceError& e) {
    return {{"error", {{"identifier", e.identifier()}, {"message", e.detail()}}}};
  }
  try {
    const auto meta = jvlink::read_meta(conn);
    auto get = [&meta](const char* k) { const auto it = meta.find(k); return it == meta.end() ? std::string() : it->second; };
    std::string meta_date = get("target_date");
    try {
      // An empty date is replaced by an old placeholder, which then fails the comparison with a
      // real day below. A date that cannot be converted is kept as written and compared like that.
      meta_date = jvlink::iso_of(meta_date.empty() ? "1900-01-01" : meta_date);
    } catch (const common::ValueError&) {
    }
    if (meta_date != date) {
      return {{"error", {{"identifier", jvlink::RD_DATE_MISMATCH}, {"message", "当日情報の対象日が違います（写し " + meta_date + "）"}}}};
    }
    // Only plain digits are accepted, and fewer than 18 of them so that std::stoll cannot
    // overflow: "1234" gives 1234, "-5" gives 0. Zero is later refused as a snapshot without odds.
    const std::string n = common::strip(get("n_odds"));
    return {{"path", path.string()},
            {"asof_time", get("asof_time")},
            {"fetched_at", get("fetched_at_local")},
            {"target_date", meta_date},
            {"n_odds", common::is_ascii_digits(n) && n.size() < 18 ? std::stoll(n) : 0}};
  } catch (const std::exception& e) {
    log_failure("operate snapshot");
    const auto* err = dynamic_cast<const common::Error*>(&e);
    return {{"error", {{"identifier", jvlink::RD_SNAPSHOT_OPEN},
                       {"message", std::string(err ? err->kind() : "Error") + ": " + e.what()}}}};
  }
}

// Turns every failure into an empty optional, so callers can treat an unavailable database like
// absent final odds.
std::optional<sq::Connection> open_final_connection(const fs::path& master) {
  try {
    return engine::open_master_ro(master);
  } catch (...) {
    log_failure("operate final odds");
    return std::nullopt;
  }
}

// No value means there is nothing to offer, a failed material carries the reason, and a usable one
// carries the factories that apply_rule calls. Final odds are tried first, the snapshot second.
std::optional<RacedayMaterial> raceday_material(const OperateDay& day, const fs::path& snapshot,
                                                const FinalConnection& open_final, std::optional<ordered_json>& state) {
  if (!day.target_date || !day.source) return std::nullopt;
  const std::string date = *day.target_date;
  engine::PrevDayEntrySource& source = *day.source;
  const bool confirmed = source.freshness_record().confirmed_target;
  if (confirmed && !source.race_ids().empty()) {
    if (auto conn = open_final()) {
      bool readable = false;
      try {
        engine::FinalOddsProvider odds(*conn);
        // Probes the boards only until one cell has status "ok". One such cell in a single race is
        // enough to choose final odds for the day.
        for (const std::string& id : source.race_ids()) {
          const engine::OddsBoard board = odds.race_board(id, 1);
          for (const auto& [combo, cell] : board.cells()) readable = readable || cell.status == "ok";
          if (readable) break;
        }
      } catch (...) {
        log_failure("operate final odds");
        readable = false;
      }
      // This connection served the probe only. make_odds opens a fresh one for each application,
      // so open_final has to work more than once.
      conn->close();
      if (readable) {
        RacedayMaterial m;
        m.basis = "final";
        m.target_date = date;
        // open_final is captured by value because the factory runs after this function has
        // returned. If the second opening fails, the handle gets an empty connection.
        m.make_odds = [open_final]() -> std::unique_ptr<engine::OddsProvider> {
          auto c = open_final();
          return std::make_unique<engine::FinalOddsHandle>(c ? std::move(*c) : sq::Connection());
        };
        return m;
      }
    }
  }
  // The state is kept by the caller: the snapshot is read only when no state was passed in, and
  // the value read here is handed back for the next call.
  if (!state) state = raceday_state(snapshot, date);
  const ordered_json& st = *state;
  // For a confirmed day a missing snapshot is reported as no supply. Otherwise there is simply no
  // material, and apply_rule refuses a rule that needs it with its own message.
  if (st.is_null()) {
    if (confirmed) return RacedayMaterial::failed("OPERATE_DAY_NO_SUPPLY", std::string(w::OPERATE_DAY_NO_SUPPLY_NOTE));
    return std::nullopt;
  }
  if (st.contains("error")) {
    return RacedayMaterial::failed(st["error"]["identifier"].get<std::string>(), st["error"]["message"].get<std::string>());
  }
  if (st["n_odds"] == 0) {
    return RacedayMaterial::failed(std::string(jvlink::RD_SNAPSHOT_MISSING), std::string(RACEDAY_NO_ODDS_NOTE));
  }
  RacedayMaterial m;
  m.basis = "raceday";
  m.asof_time = st["asof_time"].get<std::string>();
  m.fetched_at = st["fetched_at"].get<std::string>();
  m.target_date = st["target_date"].get<std::string>();
  m.n_odds = st["n_odds"].get<std::int64_t>();
  const fs::path path = st["path"].get<std::string>();
  const std::string asof = *m.asof_time;
  // Both factories capture the path by value and open the same snapshot, so odds and entries come
  // from one file.
  m.make_odds = [path, asof]() -> std::unique_ptr<engine::OddsProvider> {
    return std::make_unique<engine::SnapshotOddsProvider>(path, asof);
  };
  // The wrapper is built around `inner`, which must outlive it; apply_rule destroys the wrapper
  // before it returns.
  m.wrap = [path](engine::DayEntrySource& inner) -> WrappedSource {
    return std::make_unique<engine::RaceDayEntrySource>(path, inner);
  };
  return m;
}

DayApplication apply_to_day(OperateDay& day, const DayApplyInputs& in) {
  // Reports the error stored by build_day, or the general missing-master identifier when none was
  // stored.
  if (!day.source) {
    const auto err = day.error.value_or(std::pair(std::string(UI_OPERATE_MASTER_MISSING), std::string()));
    return {Refusal(err.first, err.second)};
  }
  const std::string& path = in.path;
  // Only rule files inside the rules folder, every link resolved.
  if (!path.empty()) {
    // The folder check applies only when the caller asks for it. An empty path skips this block
    // altogether and is refused by apply_rule.
    const auto gate = in.rules_folder_only ? rules_store::rule_file_gate(path, in.rules_dir) : std::nullopt;
    if (gate) {
      return {Refusal(*gate, std::string(*gate == rules_store::GATE_NOT_FOUND ? RULE_MISSING_NOTE : RULE_OUTSIDE_NOTE))};
    }
    try {
      const json doc = engine::load_rule(path);
      // ApplyInputs ignores the date column of race conditions by default. A rule whose race-date
      // leaves are counted as deeper is refused here instead of being applied that way.
      if (builder_core::race_date_leaves(doc["elements"].value("race_cond", json(nullptr))).deeper > 0) {
        return {Refusal(builder_core::RACE_DATE_NOT_SINGLE, std::string(w::OPERATE_RACE_DATE_NOT_SINGLE_NOTE))};
      }
    } catch (...) {
      log_failure("operate race-date check");  // the application reports the file
    }
  }
  const std::vector<std::string> races = jra_race_ids(*day.source, day.source->race_ids());
  // The table and the catalogue are extended with the registry's index ids. ApplyInputs stores
  // pointers to both, so these locals must stay alive until apply_rule returns.
  const StageTable table = derived_table(index_columns(in.registry));
  const engine::ColumnMeta meta = engine::load(engine::extra_rows_for(index_columns(in.registry)));
  ApplyInputs a;
  a.path = path;
  a.source = day.source.get();
  a.race_ids = races;
  a.rules_dir = in.rules_dir;
  a.stage_table = &table;
  a.meta = &meta;
  a.raceday = in.raceday;
  a.index_provider = day.index_provider.get();
  a.index_meta = day.index_meta;
  a.record = in.record;
  // The second member becomes true once apply_rule has run, whether it accepted or refused the
  // rule.
  DayApplication out{apply_rule(a), true};
  // When index files failed to load there is no provider, so apply_rule can only say that no index
  // rows exist. The stored load error is the real cause and replaces that answer.
  if (out.result["ok"] != true && out.result["identifier"] == "OPERATE_INDEX_NO_ROWS" && day.index_error) {
    out.result = Refusal(day.index_error->first, day.index_error->second);
  }
  return out;
}

}  // namespace trv::screens::operate

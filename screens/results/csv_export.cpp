/*
 * Writes a result document to CSV, either its bet rows or its header and summary, and supplies the
 * texts and JSON answers of the export dialog. export_bets and export_results call a writer that
 * gathers its material first and then hands write_atomic a callback, which feeds rows to a sink.
 * Rows collect in a temporary file beside the target and are moved into place once complete, so a
 * failed export leaves the target as it was. Errors travel as exceptions up to folded, which turns
 * the kinds it knows into an answer.
 */
#include "screens/results/csv_export.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "screens/results/results_detail.hpp"
#include "screens/results/results_detail_rows.hpp"
#include "screens/results/results_lines.hpp"
#include "screens/results/results_provenance.hpp"
#include "screens/results/results_view.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/results_store.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::csv_export {

namespace fs = std::filesystem;
using common::json;
using common::ordered_json;

namespace {

// The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding.
constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::string_view PART_SUFFIX = ".part";

// The one counter of temporary names in this process.
std::atomic<std::uint64_t> g_temp_seq{0};

// Accepts an optional sign, ASCII digits and at most one point with digits on both sides. "-12.5"
// passes; "+", ".5", "5." and "1e3" do not. The empty text fails on the digit count before back()
// is reached.
bool plain_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::size_t digits = 0, dots = 0;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      ++digits;
    } else if (text[i] == '.' && dots == 0 && digits > 0) {
      ++dots;
    } else {
      return false;
    }
  }
  return digits > 0 && text.back() != '.';
}

// Spreadsheet programs may take a cell that opens with one of these characters as a formula.
bool starts_formula(std::string_view text) {
  if (text.empty()) return false;
  const char c = text.front();
  return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

// Quotes only where a comma, quote or line break demands it, and doubles inner quotes: a"b becomes
// "a""b".
std::string csv_quoted(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Takes the cause from errno, which must still hold the value of the failed call.
[[noreturn]] void os_failure(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Writes all bytes to the descriptor.
void write_all(int fd, std::string_view bytes) {
  // The helper returns the error number, so it is put into errno, where os_failure reads it.
  if (const int err = common::write_all(fd, bytes); err != 0) {
    errno = err;
    os_failure("write");
  }
}

// The form "identifier: path" matters: folded splits the message at the first ": " to get the
// identifier back.
[[noreturn]] void file_exists(const fs::path& target) {
  throw common::ValueError(std::string(FILE_EXISTS) + ": " + target.string());
}

// Moves the finished temporary to the target: over it with `overwrite`,
// else only while the target does not exist (checked by the move itself).
void move_into_place(const fs::path& temp, const fs::path& target, bool overwrite) {
  if (overwrite) {
    if (::rename(temp.c_str(), target.c_str()) != 0) os_failure("rename");
    return;
  }
  // Test and move are one step here, so a file that appeared after check_target is still not
  // overwritten. EINVAL and ENOSYS mean the flag or the call is unsupported and lead on to the
  // hard link; other errors end the export.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST) file_exists(target);
  if (errno != EINVAL && errno != ENOSYS) os_failure("rename");
  // A file system without the no-replace move: a hard link fails on an
  // existing name just the same.
  if (::link(temp.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) file_exists(target);
    os_failure("link");
  }
  ::unlink(temp.c_str());
}

// Refuses a mode that is empty or all blanks; whether the code is a known one is not tested here.
void require_mode(std::string_view mode) {
  const std::size_t from = mode.find_first_not_of(" \t\r\n");
  if (from == std::string_view::npos) {
    throw UIReject("UI_MODE_REQUIRED", "CSVの出力単位はmode別です（05_§0.7＝方式で絞ってから書き出す）");
  }
}

void check_target(const fs::path& target, bool overwrite) {
  std::error_code ec;
  // An early refusal that saves work; the binding test is the move itself. symlink_status does not
  // follow links, so a dangling link counts as existing too. An error in the lookup passes here
  // and is left to surface when the temporary is created.
  if (!overwrite && fs::exists(fs::symlink_status(target, ec))) file_exists(target);
}

std::string trimmed(std::string_view text) {
  const std::size_t from = text.find_first_not_of(" \t\r\n");
  if (from == std::string_view::npos) return "";
  const std::size_t to = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(from, to - from + 1));
}

template <class T>
json opt(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// The title of each detail key: the detail column drawn from it.
std::string detail_title(std::string_view key) {
  if (key == "self_vote") return std::string(wording::CSV_SELF_VOTE_LABEL);
  for (const results_view::DetailColumn& c : results_view::DETAIL_COLUMNS) {
    // A key that no detail column draws from falls through to its own name as title.
    if (c.source == key) return std::string(c.title);
  }
  return std::string(key);
}

// Maps summary keys to codes of HONEST_ROW_LABEL, so that summary_row_ja takes its titles from
// that table instead of repeating them.
constexpr wording::Label SUMMARY_TO_HONEST[] = {
    {"n_bets", "bets"},         {"n_decided", "decided"},          {"n_hit", "hit"},
    {"n_refunded", "refund"},   {"n_races_with_bets", "bet-races"}, {"n_hit_races", "hit-races"},
    {"sum_stake_decided", "sum-stake"}, {"sum_return_decided", "sum-return"}, {"n_layer1_races", "layer1"},
    {"n_layer2_races", "layer2"}, {"profit_decided", "profit"}};

// The export answer: ok, cancelled, identifier, then `extra` in order,
// then the message.
ordered_json answer(bool ok, std::string_view identifier, std::string_view message, bool is_cancelled = false,
                    const ordered_json& extra = ordered_json::object()) {
  ordered_json out = ordered_json::object();
  out["ok"] = ok;
  out["cancelled"] = is_cancelled;
  out["identifier"] = identifier;
  for (const auto& [key, value] : extra.items()) out[key] = value;
  out["message"] = message;
  return out;
}

ordered_json no_result() { return answer(false, "", NO_RESULT_NOTE, false, {{"reason", NO_RESULT_REASON}}); }

// Comparing with std::errc goes by meaning, not by raw number. A read-only file system counts as
// denied access, and whatever is not listed, such as a full disk, becomes CSV_WRITE_FAILED.
std::string os_identifier(const std::error_code& code) {
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
      code == std::errc::read_only_file_system) {
    return std::string(CSV_ACCESS_DENIED);
  }
  if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) {
    return std::string(CSV_NOT_FOUND);
  }
  if (code == std::errc::file_exists) return std::string(CSV_NAME_TAKEN);
  return std::string(CSV_WRITE_FAILED);
}

// Runs one writer and folds its outcome into the export answer.
ordered_json folded(const fs::path& target, const std::function<std::int64_t()>& write) {
  try {
    const std::int64_t rows = write();
    return answer(true, "", wording::fill(DONE_FMT, {{"rows", rows}, {"path", target.string()}}), false,
                  {{"rows", rows}, {"path", target.string()}});
  } catch (const UIReject& e) {
    return answer(false, e.identifier(), e.detail());
  } catch (const common::ValueError& e) {
    const std::string& text = e.message();
    // "X: rest" gives identifier X and message "rest"; a text without the separator serves as
    // both.
    const std::size_t sep = text.find(": ");
    const std::string identifier = sep == std::string::npos ? text : text.substr(0, sep);
    if (identifier == FILE_EXISTS) {
      return answer(false, FILE_EXISTS, std::string(wording::CSV_FILE_EXISTS_NOTE) + " " + target.string());
    }
    return answer(false, identifier, sep == std::string::npos ? text : text.substr(sep + 2));
  } catch (const std::system_error& e) {
    return answer(false, os_identifier(e.code()), target.string() + "（" + e.what() + "）");
  }
}

}  // namespace

// --- Cells and rows ----------------------------------------------------------------

std::string cell_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "";
    case json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case json::value_t::object: return common::canonical_json(value);
    // Members are joined by commas, with null leaving an empty place: [1,null,2] becomes 1,,2.
    // row_line then quotes the cell because of the commas, so it stays one column.
    case json::value_t::array: {
      std::string out;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ',';
        out += cell_text(value[i]);
      }
      return out;
    }
    case json::value_t::string: return value.get<std::string>();
    default: return wording::text_form(value);
  }
}

std::string field(std::string_view text) {
  // A leading apostrophe makes a spreadsheet read the cell as text: "=A1" becomes "'=A1", while
  // "-5" is a plain number and stays. The apostrophe goes on before quoting, so it ends up inside
  // the quotes.
  if (starts_formula(text) && !plain_number(text)) return csv_quoted("'" + std::string(text));
  return csv_quoted(text);
}

std::string row_line(const std::vector<json>& cells) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ',';
    // JSON numbers skip the formula guard, since a leading minus is just their sign. Strings go
    // through it even when they hold digits.
    line += cells[i].is_number() ? csv_quoted(cell_text(cells[i])) : field(cell_text(cells[i]));
  }
  line += '\n';
  return line;
}

std::int64_t write_atomic(const fs::path& target, bool overwrite, const std::function<void(const RowSink&)>& fill) {
  check_target(target, overwrite);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The temporary lies in the target's folder because a rename cannot cross file systems. Process
  // id and counter keep parallel exports apart, as in bets.csv.4711.1.part.
  const fs::path temp = folder / (target.filename().string() + "." + std::to_string(::getpid()) + "." +
                                  std::to_string(++g_temp_seq) + std::string(PART_SUFFIX));
  // O_EXCL refuses a name already in use instead of truncating that file. The call stands before
  // the try block, so on failure the cleanup does not delete a file this call did not create.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) os_failure("create " + temp.string());
  std::int64_t rows = 0;
  bool open = true;
  try {
    std::string buffer(BOM);
    const RowSink add = [&](const std::vector<json>& cells) {
      buffer += row_line(cells);
      ++rows;
      // Flushes at 65536 bytes, so memory use does not grow with the number of rows.
      if (buffer.size() >= (1u << 16)) {
        write_all(fd, buffer);
        buffer.clear();
      }
    };
    fill(add);
    write_all(fd, buffer);
    // Cleared before close, because the descriptor must not be closed a second time when close
    // reports an error.
    open = false;
    // A write error may show up only at close, so this is checked before the file takes the
    // target's name.
    if (::close(fd) != 0) os_failure("close");
    move_into_place(temp, target, overwrite);
  } catch (...) {
    // Reached from a failure in filling, writing, closing or moving; the temporary is removed and
    // the same exception goes on.
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // Counts each line handed to the sink, notice and titles included: ten detail rows in the bets
  // file give 12.
  return rows;
}

std::int64_t write_bets_csv(const ResultsDoc& out, std::string_view mode, const fs::path& target, bool overwrite) {
  require_mode(mode);
  check_target(target, overwrite);
  // Built before write_atomic starts, so a refusal here comes before any temporary file is made.
  const std::vector<results_model::DetailRow> rows = results_model::detail_rows(out, trimmed(mode));
  return write_atomic(target, overwrite, [&](const RowSink& add) {
    add({json(wording::CSV_REDIST_NOTICE)});
    std::vector<json> titles;
    for (std::string_view key : results_model::DETAIL_KEYS) titles.emplace_back(detail_title(key));
    add(titles);
    for (const results_model::DetailRow& r : rows) {
      json self_vote = nullptr;
      if (r.self_vote) {
        self_vote = {{"badge", r.self_vote->badge}, {"pool_str", r.self_vote->pool_str},
                     {"ratio_str", r.self_vote->ratio_str}};
      }
      // The cells must stand in the order of DETAIL_KEYS, from which the title row is made.
      // self_vote is written as canonical JSON in a single cell, and the last cell stays empty for
      // rows that are not skips.
      add({json(r.kind), json(r.race_id), json(r.date), opt(r.bet_type), opt(r.combo_disp), opt(r.bet_priority),
           opt(r.stake_yen), opt(r.settle_status), opt(r.return_yen), opt(r.odds_used_x10), opt(r.degrade_flags),
           self_vote, r.kind == results_model::ROW_KIND_SKIP ? opt(r.result) : json(nullptr)});
    }
  });
}

// Looks in the CSV labels first, then goes through SUMMARY_TO_HONEST, and last falls back to the
// key itself, so an unlisted key still gets a row title.
std::string summary_row_ja(std::string_view key) {
  if (auto title = wording::CSV_SUMMARY_ROW_LABEL.find(key)) return std::string(*title);
  for (const wording::Label& m : SUMMARY_TO_HONEST) {
    if (m.code == key) return std::string(results_view::HONEST_ROW_LABEL.at(m.text));
  }
  return std::string(key);
}

std::int64_t write_results_csv(const ResultsDoc& out, std::string_view mode, const fs::path& target, bool overwrite,
                               const json& rule_doc, const ResultsDoc* prev) {
  require_mode(mode);
  check_target(target, overwrite);
  const results_model::FlatHeader flat = results_model::detail::flatten_header(out.header);
  const results_lines::Summary summary = results_lines::summarize_settlements(out, trimmed(mode));
  const auto [main, ref] = results_lines::format_recovery(summary);
  // Without a previous result the list is empty, and the whole difference section is then left
  // out, heading included.
  const std::vector<results_model::HeaderChange> diff =
      prev != nullptr ? results_model::header_diff(out.header, prev->header) : std::vector<results_model::HeaderChange>{};
  return write_atomic(target, overwrite, [&](const RowSink& add) {
    add({json(wording::CSV_REDIST_NOTICE)});
    add({json(results_view::DISCLAIMER)});
    add({json(SECTION_HEADER)});
    for (const auto& [key, value] : flat) add({json(key), json(value)});
    if (rule_doc.is_object()) {
      // The key is tested first because operator[] on a const json requires it to exist. The name
      // row below is written for any rule object, with an empty cell when `meta` holds no name.
      if (rule_doc.contains("rule_id")) add({json(std::string(RULE_PREFIX) + "rule_id"), rule_doc["rule_id"]});
      const json meta = rule_doc.value("meta", json());
      add({json(std::string(RULE_PREFIX) + "name"), meta.is_object() ? meta.value("name", json()) : json()});
    }
    if (!diff.empty()) {
      add({json(SECTION_HEADER_DIFF)});
      add({json(HEADER_DIFF_COLUMNS[0]), json(HEADER_DIFF_COLUMNS[1]), json(HEADER_DIFF_COLUMNS[2])});
      for (const results_model::HeaderChange& c : diff) add({json(c.key), opt(c.before), opt(c.after)});
    }
    add({json(SECTION_SUMMARY)});
    const ordered_json counts = summary.to_json();
    for (const auto& [key, value] : counts.items()) add({json(summary_row_ja(key)), common::to_sorted_json(value)});
    // Both wording keys must exist in RUN_WORDING, since the lookup result is dereferenced
    // directly.
    add({json(*results_lines::RUN_WORDING.find("recovery_main")), json(main)});
    add({json(*results_lines::RUN_WORDING.find("recovery_ref")), json(ref)});
  });
}

// --- Dialog material and answers ---------------------------------------------------

std::string default_name(std::string_view kind, const std::optional<fs::path>& result_path) {
  if (result_path) {
    const results_store::StemParts parts = results_store::parse_stem(result_path->stem().string());
    // Needs both the start and the hash from the file stem, giving kind_started_hash16.csv; with
    // either missing, the fixed default name is used.
    if (parts.started && parts.hash16) return std::string(kind) + "_" + *parts.started + "_" + *parts.hash16 + ".csv";
  }
  return std::string(kind == KIND_BETS ? DEFAULT_BETS_NAME : DEFAULT_RESULTS_NAME);
}

std::vector<std::string> dialog_file_types() {
  std::vector<std::string> out;
  for (const FileType& t : FILE_TYPES) out.push_back(wording::fill(FILE_TYPE_FMT, {{"label", t.label}, {"pattern", t.pattern}}));
  return out;
}

std::string mode_label(const std::optional<std::string>& code) {
  if (!code || code->empty()) return std::string(wording::DASH);
  return results_view::label_or_code(results_view::MODE_LABEL, *code);
}

std::string summary_text(const ResultsDoc* out) {
  // A null document is treated as an empty header, so hash, period and mode each show as a dash.
  const results_doc::HeaderFields header = out != nullptr ? out->header_fields : results_doc::HeaderFields{};
  const std::string hash_text = header.rule_hash.value_or("");
  const std::string period_text =
      header.period ? header.period->first + "〜" + header.period->last : std::string(wording::DASH);
  return wording::fill(
      SUMMARY_FMT,
      {{"hash16", hash_text.empty() ? std::string(wording::DASH) : hash_text.substr(0, results_store::HASH_PREFIX_LEN)},
       {"period", period_text},
       {"mode_label", mode_label(header.mode)}});
}

ordered_json button_state(bool has_result) {
  ordered_json out = ordered_json::object();
  out["enabled"] = has_result;
  out["note"] = has_result ? "" : NO_RESULT_NOTE;
  out["reason"] = has_result ? "" : NO_RESULT_REASON;
  return out;
}

ordered_json export_view(const ResultsDoc* out, bool has_result) {
  // The lock follows has_result alone; a null `out` merely blanks the mode and puts dashes in the
  // summary.
  const ordered_json state = button_state(has_result);
  const std::optional<std::string> mode = out != nullptr ? out->header_fields.mode : std::nullopt;
  ordered_json view = ordered_json::object();
  view["title"] = VIEW_TITLE;
  view["summary"] = summary_text(out);
  view["mode"] = mode.value_or("");
  view["mode_label"] = mode_label(mode);
  view["redist_notice"] = wording::CSV_REDIST_NOTICE;
  view["buttons"] = {{"bets", BETS_BUTTON}, {"results", RESULTS_BUTTON}, {"close", CLOSE_BUTTON}};
  view["save_titles"] = {{"bets", SAVE_BETS_TITLE}, {"results", SAVE_RESULTS_TITLE}};
  view["file_types"] = dialog_file_types();
  view["enabled"] = state["enabled"];
  view["lock_note"] = state["note"];
  view["lock_reason"] = state["reason"];
  view["has_result"] = has_result;
  return view;
}

// Neither ok nor an error: the cancelled flag is set and the identifier stays empty, so a caller
// can tell it from a failure.
ordered_json cancelled() { return answer(false, "", CANCELLED, true); }

ordered_json export_bets(const ResultsDoc* out, const fs::path& target, bool has_result, bool overwrite) {
  if (!has_result || out == nullptr) return no_result();
  // mode() is called inside the lambda, so a refusal raised there is folded into the answer as
  // well.
  return folded(target, [&] { return write_bets_csv(*out, out->mode(), target, overwrite); });
}

ordered_json export_results(const ResultsDoc* out, const fs::path& target, const json& rule_doc, bool has_result,
                            const ResultsDoc* prev, bool overwrite) {
  if (!has_result || out == nullptr) return no_result();
  // A null `prev` drops the header difference section, and a rule_doc that is no object drops the
  // rule rows.
  return folded(target, [&] { return write_results_csv(*out, out->mode(), target, overwrite, rule_doc, prev); });
}

}  // namespace trv::screens::csv_export

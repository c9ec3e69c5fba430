#pragma once
// The two CSV exports of an opened result: the bets CSV (every detail row of
// the result's mode) and the results CSV (provenance, differences from the
// comparison run, the summary counts), the export dialog's material, the
// default file names and the one answer object of an export.
//
// Both files are UTF-8 with a byte order mark, rows end in "\n", fields are
// quoted only when they hold a comma, a quote or a line break. A text cell
// that a spreadsheet would read as a formula (leading "=", "+", "-", "@",
// tab or carriage return) gets a leading apostrophe; numbers stay numbers.
// A file is written whole to an exclusively created temporary beside the
// target and moved over it in one step, so a failed export leaves the
// target as it was and no temporary behind. Exports are never masked.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "screens/results/results_doc.hpp"

namespace trv::screens::csv_export {

using results_doc::ResultsDoc;

inline constexpr std::string_view VIEW_TITLE = "CSV出力";
inline constexpr std::string_view BETS_BUTTON = "買い目CSVを保存…";
inline constexpr std::string_view RESULTS_BUTTON = "成績CSVを保存…";
inline constexpr std::string_view CLOSE_BUTTON = "閉じる";
inline constexpr std::string_view SAVE_BETS_TITLE = "買い目CSVの保存先";
inline constexpr std::string_view SAVE_RESULTS_TITLE = "成績CSVの保存先";
inline constexpr std::string_view SUMMARY_FMT = "対象の成績： rule_hash {hash16} ／ 期間 {period} ／ 資金配分 {mode_label}";
inline constexpr std::string_view DONE_FMT = "書き出しました（{rows}行）： {path}";
inline constexpr std::string_view CANCELLED = "保存をやめました（ファイルは作られていません）";
inline constexpr std::string_view NO_RESULT_NOTE =
    "実行結果がありません。「シミュレーション条件」で条件を組んで「検証実行」を押すと作られます。保存済みの成績は「開く…」の成績一覧から開けます。";
inline constexpr std::string_view NO_RESULT_REASON = "no_result";
inline constexpr std::string_view FILE_TYPE_FMT = "{label} ({pattern})";
struct FileType {
  std::string_view label;
  std::string_view pattern;
};
inline constexpr std::array<FileType, 2> FILE_TYPES{{{"CSV", "*.csv"}, {"すべて", "*.*"}}};
inline constexpr std::string_view DEFAULT_BETS_NAME = "bets.csv";
inline constexpr std::string_view DEFAULT_RESULTS_NAME = "results.csv";
inline constexpr std::string_view FILE_EXISTS = "CSV_FILE_EXISTS";
inline constexpr std::string_view SECTION_HEADER = "[header]";
inline constexpr std::string_view SECTION_HEADER_DIFF = "[header_diff]";
inline constexpr std::string_view SECTION_SUMMARY = "[summary]";
inline constexpr std::string_view RULE_PREFIX = "rule.";
inline constexpr std::array<std::string_view, 3> HEADER_DIFF_COLUMNS{"項目", "前回", "今回"};
inline constexpr std::string_view KIND_BETS = "bets";
inline constexpr std::string_view KIND_RESULTS = "results";

// Identifiers of the operating-system failures of an export, by kind.
inline constexpr std::string_view CSV_ACCESS_DENIED = "CSV_ACCESS_DENIED";
inline constexpr std::string_view CSV_NOT_FOUND = "CSV_NOT_FOUND";
inline constexpr std::string_view CSV_NAME_TAKEN = "CSV_NAME_TAKEN";
inline constexpr std::string_view CSV_WRITE_FAILED = "CSV_WRITE_FAILED";

// --- Cells and rows ----------------------------------------------------------------

// The one conversion of a value to its cell text: null empty, booleans
// "true"/"false", a mapping as canonical JSON, a list as its elements' texts
// joined by ",", anything else as its text.
std::string cell_text(const common::json& value);
// One field as written: a text that would start a formula gets a leading
// apostrophe unless it is a plain decimal number; quoted when it holds a
// comma, a double quote or a line break (inner quotes doubled).
std::string field(std::string_view text);
// A row of cells, written through `field`: JSON numbers are never guarded.
std::string row_line(const std::vector<common::json>& cells);

// Writes rows to an exclusively created temporary beside `target` and moves
// it over the target (refusing an existing target unless `overwrite`, the
// check repeated atomically at the move). The temporary is removed on every
// failure. Returns the rows written. The callback adds rows with `add`.
using RowSink = std::function<void(const std::vector<common::json>& cells)>;
std::int64_t write_atomic(const std::filesystem::path& target, bool overwrite,
                          const std::function<void(const RowSink& add)>& fill);

std::int64_t write_bets_csv(const ResultsDoc& out, std::string_view mode, const std::filesystem::path& target,
                            bool overwrite = false);
std::int64_t write_results_csv(const ResultsDoc& out, std::string_view mode, const std::filesystem::path& target,
                               bool overwrite = false, const common::json& rule_doc = nullptr,
                               const ResultsDoc* prev = nullptr);

// The summary row title of a summary key.
std::string summary_row_ja(std::string_view key);

// --- Dialog material and answers ---------------------------------------------------

std::string default_name(std::string_view kind, const std::optional<std::filesystem::path>& result_path);
std::vector<std::string> dialog_file_types();
std::string mode_label(const std::optional<std::string>& code);
std::string summary_text(const ResultsDoc* out);
common::ordered_json button_state(bool has_result);
common::ordered_json export_view(const ResultsDoc* out, bool has_result = true);
common::ordered_json cancelled();

common::ordered_json export_bets(const ResultsDoc* out, const std::filesystem::path& target, bool has_result,
                                 bool overwrite = false);
common::ordered_json export_results(const ResultsDoc* out, const std::filesystem::path& target,
                                    const common::json& rule_doc, bool has_result, const ResultsDoc* prev = nullptr,
                                    bool overwrite = false);

}  // namespace trv::screens::csv_export

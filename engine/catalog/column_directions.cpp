/*
 * Gives catalogue columns a checked direction word and derives ranking defaults from it.
 * load_directions_from validates the rows against the catalogue, using check_consistency for the
 * agreement of word, source tag, column type and registered direction, and throws at the first
 * conflict. load_directions holds the result for the process, and direction_of,
 * effective_direction and the two default functions form a chain of lookups on top of it.
 * ColumnMeta::resolve calls direction_of in turn; this does not loop, because loading the
 * catalogue does not call resolve.
 */
#include "engine/catalog/column_directions.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "engine/base/value_text.hpp"

namespace trv::engine {

namespace {

const std::vector<std::string> kDirectionFields = {"logical_name", "direction", "source"};

[[noreturn]] void refuse(const char* identifier, const std::string& detail) {
  throw ColumnDirectionsReject(identifier, detail);
}

std::string line_text(std::size_t line) { return "・行" + std::to_string(line) + "）"; }

// Throws unless the row's word and source tag agree with its catalogue row. The word must already
// be in VOCABULARY and the source in SOURCES, since neither is checked again here.
void check_consistency(const ColumnMetaRow& meta_row, const std::string& word, const std::string& source,
                       std::size_t line) {
  const std::string& lg = meta_row.logical_name;
  const std::string& meta_dir = meta_row.direction;
  const std::string where = literal_text(lg) + "（column_meta=" + literal_text(meta_dir) +
                            "・向き=" + literal_text(word);
  // With no direction in the catalogue, user_declared_required is the one vocabulary word refused:
  // that demand has to be registered in the catalogue itself.
  if (meta_dir.empty()) {
    if (!META_UNREGISTERED_OK.count(word)) {
      refuse("COLUMN_DIRECTIONS_CONFLICT", "column_metaのdirection " + where + line_text(line));
    }
  } else {
    const auto mapped = META_DIRECTION_MAP.find(meta_dir);
    if (mapped == META_DIRECTION_MAP.end()) {
      refuse("COLUMN_DIRECTIONS_CONFLICT", "column_metaの未知のdirection " + literal_text(meta_dir) +
                                               "（列=" + literal_text(lg) + line_text(line));
    }
    // The catalogue's wording is mapped before comparing, so smaller_better_default_invertible
    // demands the word smaller_better, and larger_better on such a column is refused.
    if (word != mapped->second) {
      refuse("COLUMN_DIRECTIONS_CONFLICT", "column_metaのdirection " + where + "・期待=" +
                                               literal_text(mapped->second) + line_text(line));
    }
  }
  const bool type_not_rankable = NOT_RANKABLE_COL_TYPES.count(meta_row.col_type) > 0;
  // Comparing two booleans checks both ways at once. A bool column marked neutral fails (false
  // against true), and so does a numeric column marked not_rankable (true against false).
  if ((word == "not_rankable") != type_not_rankable) {
    refuse("COLUMN_DIRECTIONS_CONFLICT", "列型と向きの食い違い: " + literal_text(lg) + "（col_type=" +
                                             meta_row.col_type + "・向き=" + literal_text(word) +
                                             line_text(line));
  }
  // The tag column_meta and a registered direction must occur together: a registered column tagged
  // 77_col is refused, as is an unregistered one tagged column_meta.
  if ((source == "column_meta") != !meta_dir.empty()) {
    refuse("COLUMN_DIRECTIONS_CONFLICT", "source=column_metaはdirection登録済み列のみ: " + literal_text(lg) +
                                             "（column_meta=" + literal_text(meta_dir) +
                                             "・source=" + literal_text(source) + line_text(line));
  }
  if ((source == "col_type") != (word == "not_rankable")) {
    refuse("COLUMN_DIRECTIONS_CONFLICT", "source=col_typeはnot_rankableのみ: " + literal_text(lg) +
                                             "（向き=" + literal_text(word) + "・source=" +
                                             literal_text(source) + line_text(line));
  }
}

}  // namespace

// Checks run from shape to content to coverage, since the later steps index cells and look up
// names without testing them again.
DirectionTable load_directions_from(const FixedTableSource& source, const ColumnMeta& meta) {
  FixedTable table;
  try {
    table = source();
  } catch (const std::exception& e) {
    refuse("COLUMN_DIRECTIONS_TABLE_MISSING",
           std::string("向き定義表のデータモジュールが読めない（") + e.what() + "）");
  }
  if (table.fields != kDirectionFields) {
    refuse("COLUMN_DIRECTIONS_SCHEMA", "向き定義表のヘッダ不一致: " + literal_list(table.fields));
  }
  if (table.rows.empty()) refuse("COLUMN_DIRECTIONS_SCHEMA", "向き定義表が空");
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    if (table.rows[i].size() != kDirectionFields.size()) {
      refuse("COLUMN_DIRECTIONS_SCHEMA", "セル数" + std::to_string(table.rows[i].size()) + "（期待=" +
                                             std::to_string(kDirectionFields.size()) + "）（行" +
                                             std::to_string(i + 2) + "）");
    }
  }

  std::map<std::string, std::string, std::less<>> words;
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const auto& cells = table.rows[i];
    const std::size_t line = i + 2;
    for (std::size_t f = 0; f < cells.size(); ++f) {
      if (trv::common::strip(cells[f]).empty()) {
        refuse("COLUMN_DIRECTIONS_SCHEMA",
               "空フィールド " + literal_text(kDirectionFields[f]) + "（行" + std::to_string(line) + "）");
      }
    }
    const std::string& lg = cells[0];
    const std::string& word = cells[1];
    const std::string& src = cells[2];
    // Word and source are vetted before check_consistency, which would otherwise report a misspelt
    // word as a conflict with the catalogue.
    if (std::find(VOCABULARY.begin(), VOCABULARY.end(), word) == VOCABULARY.end()) {
      refuse("COLUMN_DIRECTIONS_VOCAB",
             "未知の向き " + literal_text(word) + "（" + literal_list(VOCABULARY) + line_text(line));
    }
    if (std::find(SOURCES.begin(), SOURCES.end(), src) == SOURCES.end()) {
      refuse("COLUMN_DIRECTIONS_VOCAB",
             "未知の出典 " + literal_text(src) + "（" + literal_list(SOURCES) + line_text(line));
    }
    const ColumnMetaRow* row = meta.by_logical(lg);
    if (!row) {
      refuse("COLUMN_DIRECTIONS_UNKNOWN_COLUMN",
             "column_metaに無い列: " + literal_text(lg) + "（行" + std::to_string(line) + "）");
    }
    if (row->catalog != "yes") {
      refuse("COLUMN_DIRECTIONS_UNKNOWN_COLUMN",
             "catalog=yesでない列: " + literal_text(lg) + "（catalog=" + row->catalog + line_text(line));
    }
    // A repeated name is refused here because emplace would silently keep the first word and drop
    // the second.
    if (words.count(lg)) {
      refuse("COLUMN_DIRECTIONS_DUPLICATE",
             "logical_name重複: " + literal_text(lg) + "（行" + std::to_string(line) + "）");
    }
    check_consistency(*row, word, src, line);
    words.emplace(lg, word);
  }

  // Rows outside the catalogue were refused above, so what this can still find is a catalogue
  // column without a direction row.
  std::vector<std::string> targets, present;
  for (const ColumnMetaRow* row : meta.catalog_rows()) targets.push_back(row->logical_name);
  for (const auto& [name, word] : words) present.push_back(name);
  if (const auto gap = coverage_gap(targets, present)) {
    refuse("COLUMN_DIRECTIONS_COVERAGE", *gap + "（対象=catalog=yes " + std::to_string(targets.size()) + "列）");
  }

  DirectionTable result;
  for (const ColumnMetaRow* row : meta.catalog_rows()) {
    // at() throws std::out_of_range for an absent name, so this loop relies on the coverage check
    // having passed.
    result.entries.emplace_back(row->logical_name, words.at(row->logical_name));
  }
  // Moved after the loop, which still reads words.
  result.by_name = std::move(words);
  return result;
}

const DirectionTable& load_directions() {
  // One complete table per process; a failed load is retried by the next caller.
  static const DirectionTable table = load_directions_from(column_directions_table, load());
  return table;
}

std::optional<std::string> direction_of(std::string_view logical_name) {
  const auto& by_name = load_directions().by_name;
  const auto it = by_name.find(logical_name);
  if (it == by_name.end()) return std::nullopt;
  return it->second;
}

// Both nullopt cases look the same to the caller: an unknown name and a known column without a
// usable default. Use direction_of to tell them apart.
std::optional<std::string> effective_direction(std::string_view logical_name) {
  const auto word = direction_of(logical_name);
  if (!word) return std::nullopt;
  if (*word == "smaller_better" || *word == "larger_better") return word;
  if (*word == "neutral") return std::string(NEUTRAL_DEFAULT);
  return std::nullopt;
}

std::optional<std::string> default_rank_order(std::string_view logical_name) {
  const auto eff = effective_direction(logical_name);
  if (!eff) return std::nullopt;
  // effective_direction yields just two words, so whatever is not smaller_better is larger_better.
  // For umaban, neutral becomes larger_better and then "desc"; for prev_finish_pos, smaller_better
  // becomes "asc".
  return std::string(*eff == "smaller_better" ? "asc" : "desc");
}

std::optional<std::string> default_zscore_direction(std::string_view logical_name) {
  return effective_direction(logical_name);
}

}  // namespace trv::engine

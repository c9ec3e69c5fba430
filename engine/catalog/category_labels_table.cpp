// Compiled-in category-label table: one row per (column, code value), in table order.
#include "engine/catalog/category_labels.hpp"

namespace trv::engine {

namespace {

// The views point into string literals, which live as long as the program, so the array below can
// be constexpr and needs no allocation. The unnamed namespace keeps this Row apart from the struct
// of the same name used for the direction table.
struct Row {
  std::string_view logical_name, code_value, label_ja, source;
};

// Row order within a column becomes the order of its choice list. Codes are text, so "005" and "5"
// would be two different codes and leading zeros must be kept. When editing, note that
// load_labels_from refuses an empty cell, a repeated pair of column and code, and a column that
// the catalogue does not mark as both catalog=yes and category.
constexpr Row kRows[] = {
    {"course_code", "1", "札幌", "コード表2001"},
    {"course_code", "2", "函館", "コード表2001"},
    {"course_code", "3", "福島", "コード表2001"},
    {"course_code", "4", "新潟", "コード表2001"},
    {"course_code", "5", "東京", "コード表2001"},
    {"course_code", "6", "中山", "コード表2001"},
    {"course_code", "7", "中京", "コード表2001"},
    {"course_code", "8", "京都", "コード表2001"},
    {"course_code", "9", "阪神", "コード表2001"},
    {"course_code", "10", "小倉", "コード表2001"},
    {"grade", "A", "G1（平地競走）", "コード表2003"},
    {"grade", "B", "G2（平地競走）", "コード表2003"},
    {"grade", "C", "G3（平地競走）", "コード表2003"},
    {"grade", "D", "グレードのない重賞", "コード表2003"},
    {"grade", "E", "重賞以外の特別競走", "コード表2003"},
    {"grade", "F", "J・G1（障害競走）", "コード表2003"},
    {"grade", "G", "J・G2（障害競走）", "コード表2003"},
    {"grade", "H", "J・G3（障害競走）", "コード表2003"},
    {"grade", "L", "L（リステッド）", "コード表2003"},
    {"grade", "(none)", "一般競走（平場）", "column_meta"},
    {"track_code", "10", "平地 芝 直線", "コード表2009"},
    {"track_code", "11", "平地 芝 左回り", "コード表2009"},
    {"track_code", "12", "平地 芝 左回り 外回り", "コード表2009"},
    {"track_code", "17", "平地 芝 右回り", "コード表2009"},
    {"track_code", "18", "平地 芝 右回り 外回り", "コード表2009"},
    {"track_code", "20", "平地 芝 右回り 外－内回り", "コード表2009"},
    {"track_code", "21", "平地 芝 右回り 内２周", "コード表2009"},
    {"track_code", "23", "平地 ダート 左回り", "コード表2009"},
    {"track_code", "24", "平地 ダート 右回り", "コード表2009"},
    {"track_code", "52", "障害 芝 ダート", "コード表2009"},
    {"track_code", "54", "障害 芝", "コード表2009"},
    {"track_code", "55", "障害 芝 外回り", "コード表2009"},
    {"track_code", "56", "障害 芝 外－内回り", "コード表2009"},
    {"track_code", "57", "障害 芝 内－外回り", "コード表2009"},
    {"sex", "1", "牡馬", "コード表2202"},
    {"sex", "2", "牝馬", "コード表2202"},
    {"sex", "3", "セン馬", "コード表2202"},
    {"class_code", "701", "新馬", "コード表2007"},
    {"class_code", "703", "未勝利", "コード表2007"},
    {"class_code", "005", "1勝クラス", "コード表2007"},
    {"class_code", "010", "2勝クラス", "コード表2007"},
    {"class_code", "016", "3勝クラス", "コード表2007"},
    {"class_code", "999", "オープン", "コード表2007"},
    {"baba_code", "1", "良", "コード表2010"},
    {"baba_code", "2", "稍重", "コード表2010"},
    {"baba_code", "3", "重", "コード表2010"},
    {"baba_code", "4", "不良", "コード表2010"},
    {"track_kind", "shiba", "芝", "races_v"},
    {"track_kind", "dirt", "ダート", "races_v"},
    {"track_kind", "shogai", "障害", "races_v"},
    {"prev_course_code", "1", "札幌", "コード表2001"},
    {"prev_course_code", "2", "函館", "コード表2001"},
    {"prev_course_code", "3", "福島", "コード表2001"},
    {"prev_course_code", "4", "新潟", "コード表2001"},
    {"prev_course_code", "5", "東京", "コード表2001"},
    {"prev_course_code", "6", "中山", "コード表2001"},
    {"prev_course_code", "7", "中京", "コード表2001"},
    {"prev_course_code", "8", "京都", "コード表2001"},
    {"prev_course_code", "9", "阪神", "コード表2001"},
    {"prev_course_code", "10", "小倉", "コード表2001"},
    {"training_hanro_tresen", "0", "美浦", "column_meta"},
    {"training_hanro_tresen", "1", "栗東", "column_meta"},
    {"training_wood_tresen", "0", "美浦", "column_meta"},
    {"training_wood_tresen", "1", "栗東", "column_meta"},
};

}  // namespace

// Copies the rows into owned strings on each call. load_labels passes this function itself as the
// source, so the copying happens inside the guarded load and not at program start.
FixedTable category_labels_table() {
  FixedTable table;
  // These names must equal kLabelFields in spelling and order, or the loader refuses the whole
  // table with CATEGORY_LABELS_SCHEMA.
  table.fields = {"logical_name", "code_value", "label_ja", "source"};
  for (const Row& row : kRows) {
    // The cells follow the header order above because the loader reads them by position: 0 is the
    // column, 1 the code, 2 the label. Swapping label and source here would still pass the width
    // and empty-cell checks and show the source text as the label.
    table.rows.push_back({std::string(row.logical_name), std::string(row.code_value), std::string(row.label_ja),
                          std::string(row.source)});
  }
  return table;
}

}  // namespace trv::engine

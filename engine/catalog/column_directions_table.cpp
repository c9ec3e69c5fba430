// Compiled-in direction table: one row per catalogue column, in catalogue order.
#include "engine/catalog/column_directions.hpp"

namespace trv::engine {

namespace {

// Holds views of string literals, so the constexpr array below owns nothing and needs no
// construction at startup. The struct is local to this source because the label table has its own
// Row with different members.
struct Row {
  std::string_view logical_name, direction, source;
};

// The three cells depend on one another, and check_consistency enforces it at load time. The tag
// col_type goes with not_rankable and with bool, date or category columns; the tag column_meta
// goes with columns whose catalogue row has a direction, such as tansho_odds_x10. A new
// catalog=yes column therefore needs a row here as well, or the coverage check is there to stop
// the load.
constexpr Row kRows[] = {
    {"date", "not_rankable", "col_type"},
    {"course_code", "not_rankable", "col_type"},
    {"grade", "not_rankable", "col_type"},
    {"distance", "neutral", "no_direction"},
    {"track_code", "not_rankable", "col_type"},
    {"waku", "neutral", "no_direction"},
    {"umaban", "neutral", "no_direction"},
    {"sex", "not_rankable", "col_type"},
    {"horse_weight", "neutral", "no_direction"},
    {"class_code", "not_rankable", "col_type"},
    {"baba_code", "not_rankable", "col_type"},
    {"track_kind", "not_rankable", "col_type"},
    {"weight_carried_x10", "neutral", "no_direction"},
    {"age", "neutral", "no_direction"},
    {"prev_gap_days", "neutral", "no_direction"},
    {"prev_finish_pos", "smaller_better", "77_col"},
    {"prev_popularity", "smaller_better", "77_col"},
    {"prev_distance", "neutral", "no_direction"},
    {"prev_course_code", "not_rankable", "col_type"},
    {"is_stable_change_first", "not_rankable", "col_type"},
    {"headcount_at_sale", "neutral", "no_direction"},
    {"tansho_odds_x10", "smaller_better", "column_meta"},
    {"fukusho_odds_low_x10", "smaller_better", "77_col"},
    {"index_x1000", "user_declared_required", "column_meta"},
    {"prev_n3_avg_finish_x10", "smaller_better", "77_stat"},
    {"prev_n5_avg_finish_x10", "smaller_better", "77_stat"},
    {"prev_n5_win_rate_bp", "larger_better", "77_stat"},
    {"prev_n5_place_rate_bp", "larger_better", "77_stat"},
    {"prev_n5_starts", "larger_better", "77_stat"},
    {"prev_course_starts", "larger_better", "77_stat"},
    {"prev_course_win_rate_bp", "larger_better", "77_stat"},
    {"prev_course_place_rate_bp", "larger_better", "77_stat"},
    {"prev_distband_starts", "larger_better", "77_stat"},
    {"prev_distband_win_rate_bp", "larger_better", "77_stat"},
    {"prev_distband_place_rate_bp", "larger_better", "77_stat"},
    {"prev_trackkind_starts", "larger_better", "77_stat"},
    {"prev_trackkind_win_rate_bp", "larger_better", "77_stat"},
    {"prev_trackkind_place_rate_bp", "larger_better", "77_stat"},
    {"prev_career_starts", "larger_better", "77_stat"},
    {"prev_career_win_rate_bp", "larger_better", "77_stat"},
    {"prev_career_place_rate_bp", "larger_better", "77_stat"},
    {"prev_jockey_starts", "larger_better", "77_stat"},
    {"prev_jockey_win_rate_bp", "larger_better", "77_stat"},
    {"prev_jockey_place_rate_bp", "larger_better", "77_stat"},
    {"prev_trainer_starts", "larger_better", "77_stat"},
    {"prev_trainer_win_rate_bp", "larger_better", "77_stat"},
    {"prev_trainer_place_rate_bp", "larger_better", "77_stat"},
    {"popularity_at_sale", "smaller_better", "column_meta"},
    {"training_hanro_tresen", "not_rankable", "col_type"},
    {"training_hanro_haron4_x10", "smaller_better", "77_col"},
    {"training_hanro_lap4_x10", "smaller_better", "77_col"},
    {"training_hanro_haron3_x10", "smaller_better", "77_col"},
    {"training_hanro_lap3_x10", "smaller_better", "77_col"},
    {"training_hanro_haron2_x10", "smaller_better", "77_col"},
    {"training_hanro_lap2_x10", "smaller_better", "77_col"},
    {"training_hanro_lap1_x10", "smaller_better", "77_col"},
    {"training_wood_tresen", "not_rankable", "col_type"},
    {"training_wood_haron4_x10", "smaller_better", "77_col"},
    {"training_wood_lap4_x10", "smaller_better", "77_col"},
    {"training_wood_haron3_x10", "smaller_better", "77_col"},
    {"training_wood_lap3_x10", "smaller_better", "77_col"},
    {"training_wood_haron2_x10", "smaller_better", "77_col"},
    {"training_wood_lap2_x10", "smaller_better", "77_col"},
    {"training_wood_lap1_x10", "smaller_better", "77_col"},
};

}  // namespace

// Serves as the source that load_directions hands to the loader. The result owns its strings, so
// the loader may keep or move them without regard to kRows.
FixedTable column_directions_table() {
  FixedTable table;
  // The loader compares this list with kDirectionFields, order included, and refuses the table on
  // a mismatch before looking at a single row.
  table.fields = {"logical_name", "direction", "source"};
  for (const Row& row : kRows) {
    // Cell positions must match the header: the loader takes the name from 0, the word from 1 and
    // the source from 2. Swapped word and source cells would be refused as unknown vocabulary,
    // since the two word lists share no entry.
    table.rows.push_back({std::string(row.logical_name), std::string(row.direction), std::string(row.source)});
  }
  return table;
}

}  // namespace trv::engine

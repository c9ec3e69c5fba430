#pragma once
// Shared screen functions (`builder_core`), the window-free layer every screen
// model shares: the refusal `UIReject` and the finding `Issue`, identifier
// hints, numbers typed in display units and the canonical integers rules
// store, condition operands, the shared label tables, DASH and the folder of
// saved rules. Pure functions and constant tables only.
//
// Nothing here raises on user input: what cannot be read becomes null (or
// stays raw text inside a list) for the validating models and the rule
// compiler to refuse with their own identifiers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmpxx.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "screens/shared/rules_store.hpp"
#include "screens/shared/wording.hpp"

namespace trv::engine {
struct ColumnMetaRow;
}

namespace trv::screens {

// The screen layer's refusal, shared by every screen model: "IDENT: detail".
TRV_IDENTIFIER_ERROR(UIReject)

}  // namespace trv::screens

namespace trv::screens::builder_core {

using screens::wording::join_v;
using screens::wording::labels;

// A refused screen operation: "IDENT: detail".
using screens::UIReject;

// One validation finding shown on screen.
struct Issue {
  std::optional<std::string> nid;  // node, band row, table, field or settings key; null for a whole table
  std::string code;                // identifier
  std::string message;             // Japanese message
  std::string severity = "error";  // "error" or "warn"

  // {nid, code, message, severity} in this order.
  common::ordered_json to_json() const;
  friend bool operator==(const Issue&, const Issue&) = default;
};

inline constexpr auto CMP_LABEL = labels({{"between", "範囲"}, {"eq", "＝"}, {"in", "いずれか"}});
inline constexpr std::string_view DASH = screens::wording::DASH;
inline constexpr std::string_view RULES_DIRNAME = screens::rules_store::RULES_DIRNAME;
// Read as "." in display numbers.
inline constexpr std::string_view FULLWIDTH_DOT = "．";

// A separator of a typed value list: ASCII comma, ideographic comma "、" or
// any white space (U+3000 included).
bool is_list_separator(char32_t cp);
// The pieces of a typed list: split at runs of separators, empty pieces dropped.
std::vector<std::string> split_list(std::string_view text);

namespace detail {
inline constexpr std::string_view HANRO = "坂路";
inline constexpr std::string_view WOOD = "ウッド";
inline constexpr std::string_view TRESEN = "トレセン";
inline constexpr std::string_view HARON4 = "4Fタイム合計";
inline constexpr std::string_view LAP4 = "4F-3Fラップタイム";
inline constexpr std::string_view HARON3 = "3Fタイム合計";
inline constexpr std::string_view LAP3 = "3F-2Fラップタイム";
inline constexpr std::string_view HARON2 = "2Fタイム合計";
inline constexpr std::string_view LAP2 = "2F-1Fラップタイム";
inline constexpr std::string_view LAP1 = "ラスト1Fラップタイム";
}  // namespace detail

// Logical name of every catalogue column to its Japanese label.
inline constexpr auto COLUMN_LABEL_JA = labels({
    {"date", "開催日"},
    {"course_code", "競馬場"},
    {"grade", "グレード"},
    {"distance", "距離(m)"},
    {"track_code", "トラックコード"},
    {"class_code", "クラス"},
    {"baba_code", "馬場状態"},
    {"track_kind", "芝ダ障"},
    {"waku", "枠番"},
    {"umaban", "馬番"},
    {"sex", "性別"},
    {"horse_weight", "馬体重"},
    {"weight_carried_x10", "斤量"},
    {"age", "馬齢"},
    {"prev_gap_days", "前走間隔(日)"},
    {"prev_finish_pos", "前走着順"},
    {"prev_popularity", "前走人気"},
    {"prev_distance", "前走距離(m)"},
    {"prev_course_code", "前走競馬場"},
    {"is_stable_change_first", "転厩初戦"},
    {"headcount_at_sale", "発売時頭数"},
    {"tansho_odds_x10", "単勝オッズ"},
    {"fukusho_odds_low_x10", "複勝オッズ下限"},
    {"index_x1000", "外部指数"},
    {"popularity_at_sale", "発売時人気"},
    {"prev_n3_avg_finish_x10", "直近3走の平均着順"},
    {"prev_n5_avg_finish_x10", "直近5走の平均着順"},
    {"prev_n5_win_rate_bp", "直近5走の勝率"},
    {"prev_n5_place_rate_bp", "直近5走の複勝率"},
    {"prev_n5_starts", "直近5走窓の走数"},
    {"prev_course_starts", "当該場の過去出走数"},
    {"prev_course_win_rate_bp", "当該場の勝率"},
    {"prev_course_place_rate_bp", "当該場の複勝率"},
    {"prev_distband_starts", "当該距離帯の過去出走数"},
    {"prev_distband_win_rate_bp", "当該距離帯の勝率"},
    {"prev_distband_place_rate_bp", "当該距離帯の複勝率"},
    {"prev_trackkind_starts", "当該種別(芝ダ障)の過去出走数"},
    {"prev_trackkind_win_rate_bp", "当該種別(芝ダ障)の勝率"},
    {"prev_trackkind_place_rate_bp", "当該種別(芝ダ障)の複勝率"},
    {"prev_career_starts", "通算出走数"},
    {"prev_career_win_rate_bp", "通算勝率"},
    {"prev_career_place_rate_bp", "通算複勝率"},
    {"prev_jockey_starts", "騎手の騎乗数(直近1年・前日まで)"},
    {"prev_jockey_win_rate_bp", "騎手の勝率(直近1年・前日まで)"},
    {"prev_jockey_place_rate_bp", "騎手の複勝率(直近1年・前日まで)"},
    {"prev_trainer_starts", "調教師の出走数(直近1年・前日まで)"},
    {"prev_trainer_win_rate_bp", "調教師の勝率(直近1年・前日まで)"},
    {"prev_trainer_place_rate_bp", "調教師の複勝率(直近1年・前日まで)"},
    {"training_hanro_tresen", join_v<detail::HANRO, detail::TRESEN>},
    {"training_hanro_haron4_x10", join_v<detail::HANRO, detail::HARON4>},
    {"training_hanro_lap4_x10", join_v<detail::HANRO, detail::LAP4>},
    {"training_hanro_haron3_x10", join_v<detail::HANRO, detail::HARON3>},
    {"training_hanro_lap3_x10", join_v<detail::HANRO, detail::LAP3>},
    {"training_hanro_haron2_x10", join_v<detail::HANRO, detail::HARON2>},
    {"training_hanro_lap2_x10", join_v<detail::HANRO, detail::LAP2>},
    {"training_hanro_lap1_x10", join_v<detail::HANRO, detail::LAP1>},
    {"training_wood_tresen", join_v<detail::WOOD, detail::TRESEN>},
    {"training_wood_haron4_x10", join_v<detail::WOOD, detail::HARON4>},
    {"training_wood_lap4_x10", join_v<detail::WOOD, detail::LAP4>},
    {"training_wood_haron3_x10", join_v<detail::WOOD, detail::HARON3>},
    {"training_wood_lap3_x10", join_v<detail::WOOD, detail::LAP3>},
    {"training_wood_haron2_x10", join_v<detail::WOOD, detail::HARON2>},
    {"training_wood_lap2_x10", join_v<detail::WOOD, detail::LAP2>},
    {"training_wood_lap1_x10", join_v<detail::WOOD, detail::LAP1>},
});

// The label of a column, else its logical name.
std::string column_label(std::string_view col);

namespace detail {
inline constexpr std::string_view SECONDS = "秒";
}  // namespace detail

// The unit word shown after the values and labels of 18 columns.
inline constexpr auto DISPLAY_UNIT_JA = labels({
    {"weight_carried_x10", "kg"},
    {"tansho_odds_x10", "倍"},
    {"fukusho_odds_low_x10", "倍"},
    {"index_x1000", ""},
    {"training_hanro_haron4_x10", detail::SECONDS},
    {"training_hanro_lap4_x10", detail::SECONDS},
    {"training_hanro_haron3_x10", detail::SECONDS},
    {"training_hanro_lap3_x10", detail::SECONDS},
    {"training_hanro_haron2_x10", detail::SECONDS},
    {"training_hanro_lap2_x10", detail::SECONDS},
    {"training_hanro_lap1_x10", detail::SECONDS},
    {"training_wood_haron4_x10", detail::SECONDS},
    {"training_wood_lap4_x10", detail::SECONDS},
    {"training_wood_haron3_x10", detail::SECONDS},
    {"training_wood_lap3_x10", detail::SECONDS},
    {"training_wood_haron2_x10", detail::SECONDS},
    {"training_wood_lap2_x10", detail::SECONDS},
    {"training_wood_lap1_x10", detail::SECONDS},
});

// Short Japanese hints of identifiers; `{registry_max}` and `{name_max}` are
// filled from their owners by explain_identifier.
inline constexpr auto IDENTIFIER_HINT = labels({
    {"CLI_MODE_MISMATCH", "ルールの資金配分と申告modeが違います"},
    {"CLI_FILE_NOT_FOUND", "入力ファイルが見つかりません"},
    {"CLI_PERIOD_INVALID", "期間の書式が不正です"},
    {"CLI_GATE_SAMPLE_INVALID", "データの欠けのチェックのサンプル数が不正です"},
    {"CLI_INDEX_META_MISSING", "指数CSVの隣に取込メタ（.meta.json）がありません"},
    {"FILE_INTEGRITY_MISMATCH", "ルールファイルが手編集・破損しています"},
    {"UI_RUN_CONTRACT_MISSING", "cli.run が進捗・キャンセルの引数に未対応です"},
    {"UI_RUN_MASTER_MISSING", "検証に使う収録データベースがありません"},
    {"UI_INDEX_CSV_UNREADABLE", "指数CSVを開けません（選び直してください）"},
    {"INDEX_DIRECTION_UNREGISTERED", "④の向き（大きいほど良い／小さいほど良い）が未選択です"},
    {"INDEX_META_DATE_FORMAT", "日付は YYYY-MM-DD で入力してください"},
    {"INDEX_META_PERIOD_ORDER", "対象期間の開始と終了が逆です"},
    {"INDEX_META_SENTINEL_TYPE", "取込メタの sentinel_values が配列ではありません"},
    {"INDEX_CSV_BOM", "CSVがBOM付きです（BOM無しのUTF-8で書き出してください）"},
    {"INDEX_CSV_HEADER", "CSVが空です（見出しなし・2列〔18桁のキー、値〕で書き出してください）"},
    {"INDEX_CSV_ROW_ARITY", "列数が2でない行があります（値の欠落・余分な列）"},
    {"INDEX_CSV_LEGACY_FORMAT", "以前の3列のCSVです（見出しなし・2列〔18桁のキー、値〕で書き出してください）"},
    {"INDEX_RACE_ID_FORMAT", "キーが18桁（レースID16桁＋馬番2桁）の半角数字ではありません（表計算での桁落ちに注意）"},
    {"INDEX_UMABAN_RANGE", "馬番が1〜18の半角整数ではありません"},
    {"INDEX_DUPLICATE_KEY", "同じキー（レースID＋馬番）の行が重複しています"},
    {"INDEX_VALUE_NOT_DECIMAL", "値が半角の10進数ではありません（全角・空白混じり・指数表記は不可）"},
    {"INDEX_PROVIDER_MISSING", "指数を使うルールですが、指数が取り込まれていません"},
    {"INDEX_PROVIDER_STALE", "指数が取り込み直されています（実行をやり直してください）"},
    {"INDEX_META_MISMATCH", "このルールを組んだときの指数と、いま取り込まれている指数が別物です"},
    {"INDEX_KEY_NO_OVERLAP", "取り込んだ指数のキーが対象レースと1件も一致しません"},
    {"INDEX_PERIOD_NOT_DECLARED", "対象レースの日付が、記録する検証期間の外にあります"},
    {"INDEX_NOT_REGISTERED", "このルールが使う指数が登録されていません"},
    {"INDEX_ID_CONFLICT", "この指数の列名は、もともとある列と重なっています（登録できません）"},
    {"INDEX_NAME_INVALID", "名称は{name_max}文字までで、改行やタブは使えません"},
    {"INDEX_NAME_DUPLICATE", "同じ名称の指数がすでに登録されています"},
    {"INDEX_REGISTRY_FULL", "登録できる指数は{registry_max}個までです（どれかを削除してから登録してください）"},
    {"INDEX_REGISTRY_OVERFLOW", "登録の記録が{registry_max}個を超えています（読み込みませんでした＝設定を直してから開いてください）"},
    {"INDEX_IN_USE", "この指数を使っているルールがあるため削除できません"},
});

// The hint of an identifier with its placeholders filled (the index
// registry's limit and the longest index name, read from their owners), or
// the empty text when it has none. A hint that cannot be filled is returned
// as it stands; never fails.
std::string explain_identifier(std::optional<std::string_view> identifier);

// --- Numbers typed by the user ----------------------------------------------

// An optional ASCII sign followed by decimal digits (any Unicode decimal
// digit, full-width included), surrounding white space ignored; no size
// limit. nullopt for anything else.
std::optional<mpz_class> parse_int_text(std::string_view text);

// The display scale of a unit-scale text: the number after a leading "x"
// ("x10整数" gives 10); 1 when the stripped text does not begin with "x" and
// ASCII digits or the number is below 1 (or too large to be a scale).
std::int64_t unit_scale_of(std::string_view unit_scale);
// The same for a catalogue row; a missing row counts as empty text.
std::int64_t unit_scale_of(const engine::ColumnMetaRow* row);

// Decimal places shown for a scale: its factors of ten when it is a power of
// ten, else 0.
int decimals_for_scale(std::int64_t scale);

// A string of decimal digits (full-width allowed) in ASCII digits, or nullopt
// when any other character occurs; "" gives "".
std::optional<std::string> to_ascii_digits(std::string_view text);

// A number typed in display units to the canonical scaled integer, rounded
// half up (ties away from zero) in exact arithmetic. A scale of 0 counts as 1;
// a scale of 1 or less takes whole numbers only. nullopt when unreadable.
std::optional<mpz_class> parse_display_number(std::string_view text, std::int64_t scale);

// The canonical integer in display units: "" for null; the integer for a
// scale of 1 or less; else value / scale exactly with decimals_for_scale
// places (0 places, rounded half to even, for a scale not a power of ten).
std::string format_display_number(const std::optional<mpz_class>& value, std::int64_t scale);

// The input example of messages: "5" and the unit, or 5 in display units.
std::string display_example(std::int64_t scale, std::string_view unit);

// An integer as a JSON value: int64 when it fits, else unsigned, else a big
// integer kept exact.
common::json integer_json(const mpz_class& value);

// --- Condition operands -------------------------------------------------------

// The stored value of a condition row's text for a column type: numeric and
// option_numeric an integer; bool true/false from true/1/yes or false/0/no
// (any case); date the text as typed when it reads DDDD-DD-DD; category the
// text. null when unreadable or for another type.
common::json parse_operand(std::string_view col_type, std::string_view text);

// The pieces of a typed list: integers for numeric types where they read,
// else the raw pieces (left for the compiler to refuse); texts otherwise.
common::json parse_operand_list(std::string_view col_type, std::string_view text);

// parse_display_number for a scale above 1 whatever the type, else parse_operand.
common::json parse_scaled_operand(std::string_view col_type, std::string_view text, std::int64_t scale);
common::json parse_scaled_operand_list(std::string_view col_type, std::string_view text, std::int64_t scale);

// --- The folder of saved rules -------------------------------------------------

// The rules store's folder, resolved afresh at every use; not created.
using screens::rules_store::rules_dir;
using screens::rules_store::RULES_DIR;

}  // namespace trv::screens::builder_core

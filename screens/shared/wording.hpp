/*
 * Builds the words as compile-time constants. labels() copies a braced list of code and text pairs
 * into a LabelTable, and join_v welds named constants into a longer text, so both finish before
 * the program starts and need no set-up call. At run time a caller looks a text up by its code or,
 * for a text with placeholders, hands it to fill() with FmtArg values that FmtValue has turned
 * into owned text or a 64-bit integer. The constants are views onto static storage, so they can be
 * kept and copied freely but never outgrow what was compiled in. A constant used as a part of
 * another has to be defined above it.
 */
#pragma once
// Display words: the one dictionary of fixed texts the user sees (labels,
// buttons, notes, refusal texts, format strings and label tables of every
// screen), plus four small pure functions and the named-placeholder formatter
// for every `_FMT` string. Screen models copy words from here and never write
// the same words themselves.
//
// Holds words only: it reads nothing at run time and depends on no screen
// model, so every screen model and the desktop shell may use it. The bet-type
// labels come from the race data layer's table of bet types.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "jvlink/bet_types.hpp"
#include "screens/shared/install_settings.hpp"

namespace trv::screens::wording {

// One entry of a label table or column list: a code of the system and its text.
struct Label {
  // Compared byte for byte by LabelTable::find, so case matters: "race" and "RACE" are different
  // codes, and this header uses both spellings in different tables.
  std::string_view code;
  // A view that owns nothing. It has to point at a literal or another static text, because the
  // tables live for the whole program. It may be empty on purpose, which is not the same as the
  // code being absent.
  std::string_view text;
};

// An ordered mapping from codes to texts (label tables and column lists).
template <std::size_t N>
struct LabelTable {
  // Kept in the order of the declaration, which is also the order begin() and end() walk. For a
  // table used as a column list, moving an entry therefore moves the column.
  std::array<Label, N> items;

  // Scans from the front and returns the first match, so with a duplicated code the later entry
  // could never be reached. The linear search suits tables of a few entries. An unknown code gives
  // nullopt, while a known code with an empty text gives an engaged optional holding "".
  constexpr std::optional<std::string_view> find(std::string_view code) const {
    for (const Label& item : items) {
      // Returns the view itself, which stays valid after the table object is gone because it
      // points at the static text and not into the table.
      if (item.code == code) return item.text;
    }
    // Lets a caller treat a missing code as an ordinary case. Tables that cover only some of the
    // codes rely on this, for example FS_WRITE_AUTO, which has no entry for "range".
    return std::nullopt;
  }
  // True for a code whose text is empty as well, because it asks whether find() returned something
  // and not whether there is anything to show.
  constexpr bool contains(std::string_view code) const { return find(code).has_value(); }
  // The text of `code`; throws common::KeyError for an unknown code.
  std::string_view at(std::string_view code) const {
    // An empty label passes this test and is returned as "". Only a code that is missing from the
    // table reaches the throw below.
    if (auto text = find(code)) return *text;
    throw common::KeyError("wording: no label for '" + std::string(code) + "'");
  }
  // Static, so the count can be used as a constant expression without a table object.
  static constexpr std::size_t size() { return N; }
  // Together with end() this makes the table usable in a range-based for loop, yielding entries in
  // declared order. Plain pointers are enough because the array is contiguous.
  constexpr const Label* begin() const { return items.data(); }
  constexpr const Label* end() const { return items.data() + N; }
};

// Takes the list as a reference to a C array so that N is deduced from the braces: three pairs
// give LabelTable<3>, and adding a fourth needs no count changed by hand. Being consteval, it can
// only run during compilation, so no table is ever filled at start-up.
template <std::size_t N>
consteval LabelTable<N> labels(const Label (&items)[N]) {
  // The braces value-initialise the entries, which a constant evaluation needs before the loop
  // assigns over them.
  LabelTable<N> table{};
  for (std::size_t i = 0; i < N; ++i) table.items[i] = items[i];
  return table;
}

// Compile-time concatenation of named texts, so that a shared word is written
// once and entries built from it follow it.
template <const std::string_view&... Parts>
struct Joined {
  // Counts chars, not displayed characters, so one Japanese character adds several. The trailing 0
  // gives the fold a value when there are no parts at all.
  static constexpr std::size_t length = (Parts.size() + ... + 0);
  // One char longer than the text. The array starts zero-filled and the copies stop at length, so
  // the last element stays a terminating zero. As a static member it outlives each view taken of
  // it.
  static constexpr std::array<char, length + 1> chars = [] {
    std::array<char, length + 1> out{};
    // Write position of the next part. The comma fold below runs strictly left to right, so each
    // part is copied before the position moves past it. With parts of 2 and 5 chars, at goes 0, 2,
    // 7, length is 7 and the array holds 8.
    std::size_t at = 0;
    ((std::copy(Parts.begin(), Parts.end(), out.begin() + static_cast<std::ptrdiff_t>(at)), at += Parts.size()), ...);
    return out;
  }();
  // The length is given explicitly so that the terminating zero stays out of the view, and so that
  // the text does not depend on a search for a zero.
  static constexpr std::string_view value{chars.data(), length};
};
// Parts are references to constants, so a string literal can't be passed directly and small
// fragments need a name, which is why the detail namespaces below hold them. A joined result
// stored in a named constant can itself be a part, as HOME_CONFIRM_TAIL is.
template <const std::string_view&... Parts>
inline constexpr std::string_view join_v = Joined<Parts...>::value;

// --- Addresses -------------------------------------------------------------
inline constexpr std::string_view TRV_SUPPORT_URL = install::TRV_SUPPORT_URL;
// This and the neighbouring addresses are aliases of the install settings, fixed at compile time.
// An address is changed there, and the copies here follow on the next build.
inline constexpr std::string_view TRV_MANUAL_URL = install::TRV_MANUAL_URL;
inline constexpr std::string_view JVLINK_GUIDE_URL = install::JVLINK_GUIDE_URL;
inline constexpr std::string_view JVLINK_DOWNLOAD_URL = install::JVLINK_DOWNLOAD_URL;
inline constexpr std::string_view COUNSELING_CENTER_URL = install::COUNSELING_CENTER_URL;

// --- JV-Link and outside pages ---------------------------------------------
inline constexpr std::string_view JV_SETTINGS_NO_COM_NOTE = "JV-Link が見つかりませんでした。先に JV-Link をインストールしてください。";
// The counterpart of Label for numeric return codes. It has no find(), so a reader has to walk the
// array and compare the numbers.
struct CodeNote {
  int code;
  std::string_view text;
};
// Holds a specific text for -100 alone. Another number has no entry here, whereas
// JV_SETTINGS_FAILED_FMT can name an arbitrary one through {rc}.
inline constexpr std::array<CodeNote, 1> JV_SETTINGS_RC_NOTES{{
    {-100, "JV-Link の設定を保存できませんでした。本ソフトを閉じてから、Windows の検索で「JV-Link」と入れて設定画面を開いてください。"}}};
inline constexpr std::string_view JV_SETTINGS_FAILED_FMT = "JV-Link の設定画面を開けませんでした（エラー番号 {rc}）。";
inline constexpr std::string_view JV_HELPER_SPAWN_FAILED_TEXT = "JV-Link を呼び出せませんでした。もう一度お試しください。";
inline constexpr std::string_view JV_HELPER_NO_JSON_TEXT = "JV-Link とのやり取りの結果を読み取れませんでした。もう一度お試しください。";
// Reused inside HOME_SOURCE_OFFER_TEXT and, through HOME_CONFIRM_TAIL, inside the confirmation
// formats. It must stay free of braces: in those formats fill() would read them as a placeholder,
// and doubling them would show both braces in the text that is displayed unformatted.
inline constexpr std::string_view JV_SOURCE_DIALOG_FORECAST =
    "取り込みの途中で JV-Link の画面（取得元の選択やセットアップ）が出ることがあります。その画面が出たら、画面の案内どおりに操作してください（操作するまで取り込みは進みません）。";
// The address comes in through {url} and is shown in full, so the user can still reach the page by
// typing it when the browser did not open.
inline constexpr std::string_view JVLINK_PAGE_NOT_OPENED_FMT = "JV-Link の入手ページを開けませんでした（既定のブラウザが設定されていない可能性があります）。ブラウザで {url} を開いてください。";
inline constexpr std::string_view INSTALL_GUIDE_NOT_OPENED_FMT = "導入の手順のページを開けませんでした（既定のブラウザが設定されていない可能性があります）。ブラウザで {url} を開いてください。";
inline constexpr std::string_view MANUAL_NOT_OPENED_NOTE = "使い方マニュアルを開けませんでした（既定のブラウザが設定されていない可能性があります）";
inline constexpr std::string_view S6_JVLINK_HEADING = "JRA-VAN の利用キー";

// --- Home ------------------------------------------------------------------
inline constexpr std::string_view HOME_MASTER_BUSY_NOTE = "データベースを更新中のため、いまは読み込み状況を表示できません";
inline constexpr std::string_view HOME_MASTER_UNFINISHED_NOTE = "収録データベースの作成が終わっていません（レース情報の表がまだありません）";
inline constexpr std::string_view HOME_NAV_LABEL = "ホーム";
inline constexpr std::string_view HOME_MANUAL_NAV_LABEL = "使い方マニュアル";
inline constexpr std::string_view HOME_NAV_DIM_NO_DB = "収録データベースがまだありません（はじめの準備を済ませてください）";
inline constexpr std::string_view HOME_NAV_DIM_BUILDING = "収録データベースを作成しています（終わると使えます）";
// The percent sign stands outside the braces and is ordinary text, so {percent} takes the bare
// number: 42 gives "取込中… 42%".
inline constexpr std::string_view HOME_FOOTER_BUILDING_FMT = "取込中… {percent}%";
inline constexpr std::string_view HOME_BREADCRUMB = "ホーム";
inline constexpr std::string_view HOME_BREADCRUMB_FIRSTRUN = "ホーム / はじめの準備";
inline constexpr std::string_view HOME_BREADCRUMB_BUILDING = "ホーム / 初期構築";
inline constexpr std::string_view HOME_DATE_FMT = "{date}（{wd}）";
inline constexpr std::string_view HOME_TODAY_LABEL = "今日";
inline constexpr std::string_view HOME_TODAY_AT_FMT = "今日 {time}";
inline constexpr std::string_view HOME_YESTERDAY_FMT = "昨日（{wd}）";
// Unlike HOME_TODAY_AT_FMT, this needs the weekday as well as the time. Leaving out either
// argument makes fill() raise KeyError.
inline constexpr std::string_view HOME_YESTERDAY_AT_FMT = "昨日（{wd}）{time}";
inline constexpr std::string_view HOME_STALE_DAYS_FMT = "最後の確定成績から{n}日たっています";
// {n} counts weeks here but days in the format above, so the caller has to divide before filling:
// 21 days go in as 3.
inline constexpr std::string_view HOME_STALE_WEEKS_FMT = "最後の確定成績から{n}週間たっています";
inline constexpr std::string_view HOME_DATA_CARD_HEAD = "データの状態";
inline constexpr std::string_view HOME_DB_CELL_LABEL = "収録データベース";
// A whole number put straight into {n_races} shows without separators. To get 36,000 instead of
// 36000, pass the text made by grouped(). {size} has no unit around it, so its value has to bring
// one.
inline constexpr std::string_view HOME_DB_VALUE_FMT = "{n_races}レース（{size}）";
inline constexpr std::string_view HOME_DB_SUB_FMT = "{first} 〜 {last}・最終取込 {ingested}";
inline constexpr std::string_view HOME_CONFIRMED_CELL_LABEL = "確定成績（前走統計の基準）";
inline constexpr std::string_view HOME_CONFIRMED_VALUE_FMT = "{date} まで";
inline constexpr std::string_view HOME_CONFIRMED_SUB = "前走成績はこの日までの確定成績に基づきます";
inline constexpr std::string_view HOME_CARD_CELL_LABEL = "取得済み最新出馬表";
inline constexpr std::string_view HOME_CARD_VALUE_FMT = "{date} {n_races}レース";
inline constexpr std::string_view HOME_LAST_FETCH_CELL_LABEL = "前回のデータ取得";
// The count is of race data alone (the last fetch is race data's): it says so,
// beside the import's notice that counts every kind.
inline constexpr std::string_view HOME_LAST_FETCH_VALUE_FMT = "{when}・レース情報{n_records}件";
inline constexpr std::string_view HOME_LAST_FETCH_SUB_WEEKLY = "週末の前日と週明けに更新すると最新を保てます";
inline constexpr std::string_view HOME_LAST_FETCH_SUB_LATEST = "次の更新は来週で十分です";
inline constexpr std::string_view HOME_STALE_UNKNOWN_NOTE = "確定成績の基準日を読み取れませんでした。「最新開催データを取得」で作り直せます（このままでも検証はできますが、前走統計が古い可能性があります）";
inline constexpr std::string_view HOME_FRESH_NOTE = "データは最新です";
inline constexpr std::string_view HOME_NO_RUNTIME_NOTE = "データ取得用のプログラムが見つからないため、データ取得の機能だけが使えません（インストールをやり直すと直ります）。保存済みのデータでの検証はこのまま使えます。";
inline constexpr std::string_view HOME_FETCH_BUTTON = "最新開催データを取得";
inline constexpr std::string_view HOME_FETCH_BLOCKED_NO_RUNTIME_NOTE = "データ取得用のプログラムが見つかるまで取得は実行できません";
inline constexpr std::string_view HOME_BUSY_BUILDING_NOTE = "収録データベースの作成中です（終わるまでお待ちください）";
inline constexpr std::string_view HOME_BUSY_FETCHING_NOTE = "データを取得しています（終わるまでお待ちください）";
inline constexpr std::string_view HOME_BUSY_RUNNING_NOTE = "検証を実行しています（終わるまでお待ちください）";
inline constexpr std::string_view HOME_BUSY_JV_SETTINGS_NOTE = "JV-Link の設定画面が開いています（閉じてからお試しください）";
inline constexpr std::string_view HOME_BUSY_JV_DETECT_NOTE = "JV-Link の導入を確かめています（終わってからお試しください）";
inline constexpr std::string_view HOME_START_READY = "準備ができています";
inline constexpr std::string_view HOME_START_UPDATING = "更新が終わると検証を実行できます（ルールの編集はできます）";
inline constexpr std::string_view HOME_START_NO_DB = "収録データベースを作ると検証を始められます";
inline constexpr std::string_view HOME_BUILD_RULE_BUTTON = "ルールを組む";
inline constexpr std::string_view HOME_FIRSTRUN_HEAD = "はじめの準備 — 検証には収録データベースが必要です";
inline constexpr std::string_view HOME_STEP1_TITLE = "JV-Link（JRA-VAN データラボ）";
// Covers three states, one of them "unknown" for a JV-Link that has not been checked.
// HOME_JVLINK_RESULT_NOTES covers just the two outcomes a check can report, so the same code is
// not valid for both tables in every state.
inline constexpr auto HOME_JVLINK_BADGE = labels({
    {"missing", "未検出"}, {"present", "検出済み"}, {"unknown", "未確認"}});
inline constexpr std::string_view HOME_STEP1_BODY = "データの取得には JRA-VAN データラボの契約（月額）と JV-Link のインストールが必要です。";
inline constexpr std::string_view HOME_JVLINK_LINK_BUTTON = "JV-Link の入手ページを開く";
inline constexpr std::string_view HOME_JVLINK_CHECK_BUTTON = "JV-Link の導入を確かめる";
inline constexpr std::string_view HOME_STEP1_NOTE = "JV-Link がこのパソコンに入っているかを確かめます。利用キーは、データを取り込むときに JV-Link が確かめます。";
inline constexpr std::string_view HOME_JVLINK_SETTINGS_BUTTON = "JV-Link の設定を開く";
inline constexpr std::string_view HOME_JVLINK_GUIDE_SUMMARY = "JV-Link のインストールと利用キーの設定がまだの方";
namespace detail {
// The brackets and wording around a button's label, kept apart from it so that the third guide
// line quotes HOME_JVLINK_SETTINGS_BUTTON itself and follows it when the button is renamed.
inline constexpr std::string_view GUIDE_LINE3_HEAD = "［";
inline constexpr std::string_view GUIDE_LINE3_TAIL = "］で JV-Link の設定画面を開き、利用キーを入力します。";
}  // namespace detail
// The order is the order of the instructions. The "missing" text of HOME_JVLINK_RESULT_NOTES
// speaks of steps ①〜③, so adding or removing a line here means changing that text too.
inline constexpr std::array<std::string_view, 3> HOME_JVLINK_GUIDE_LINES{
    "JRA-VAN データラボに申し込み、利用キーを受け取ります。",
    "JV-Link の入手ページから JV-Link をダウンロードして、インストールします。",
    join_v<detail::GUIDE_LINE3_HEAD, HOME_JVLINK_SETTINGS_BUTTON, detail::GUIDE_LINE3_TAIL>};
inline constexpr std::string_view HOME_JVLINK_GUIDE_WEB_NOTE = "画面つきのくわしい手順は「導入の手順」のページにあります。";
inline constexpr std::string_view HOME_JVLINK_GUIDE_BUTTON = "導入の手順を開く（Web）";
inline constexpr std::string_view HOME_JVLINK_READY_HEAD = "JV-Link のインストールと利用キーの設定が済んでいる方";
// There is no "unknown" entry: at("unknown") would throw KeyError, so a caller that can hold that
// state has to use find() or test it first.
inline constexpr auto HOME_JVLINK_RESULT_NOTES = labels({
    {"present", "JV-Link が入っていることを確かめました。手順 2 に進めます。"},
    {"missing", "JV-Link が見つかりませんでした。上の①〜③の手順でインストールしてから、もう一度押してください。"}});
inline constexpr std::string_view HOME_STEP1_KEY_NOTE = "JRA-VAN の利用キーは JV-Link の画面で入力します（本ソフトはこの利用キーを受け取らず、保存もしません）。";
inline constexpr std::string_view HOME_STEP2_TITLE = "収録データベースの作成（初回のみ）";
inline constexpr std::string_view HOME_STEP2_BODY = "選んだ範囲の中央競馬データを取り込みます（所要時間は回線速度により変わります）。途中で中断しても、続きから再開できます。";
inline constexpr std::string_view HOME_STEP2_PERIOD_LABEL = "取り込む範囲";
inline constexpr std::string_view HOME_SETUP_KIND_LABEL = "取り込むデータ";
namespace detail {
// The plain button names, shared by the first-run buttons and the rebuild buttons so that both
// sets keep the same wording.
inline constexpr std::string_view KIND_RACE_BUTTON = "レース情報のみ";
inline constexpr std::string_view KIND_TRAINING_BUTTON = "調教のみ";
inline constexpr std::string_view KIND_ALL_BUTTON = "レース情報と調教";
inline constexpr std::string_view ELLIPSIS = "…";
}  // namespace detail
inline constexpr auto HOME_SETUP_KIND_BUTTONS = labels({
    {"race", detail::KIND_RACE_BUTTON}, {"training", detail::KIND_TRAINING_BUTTON},
    {"all", detail::KIND_ALL_BUTTON}});
// The same three codes as HOME_SETUP_KIND_BUTTONS with an ellipsis added to each text, so the
// label "レース情報のみ" becomes "レース情報のみ…". The codes are unchanged, and one kind value can be looked up
// in both tables.
inline constexpr auto HOME_REBUILD_KIND_BUTTONS = labels({
    {"race", join_v<detail::KIND_RACE_BUTTON, detail::ELLIPSIS>},
    {"training", join_v<detail::KIND_TRAINING_BUTTON, detail::ELLIPSIS>},
    {"all", join_v<detail::KIND_ALL_BUTTON, detail::ELLIPSIS>}});
inline constexpr std::string_view HOME_REBUILD_GROUP_TITLE = "過去のデータをまとめて取り込む（初期構築）";
inline constexpr std::string_view HOME_SETUP_KIND_NOTE = "「レース情報と調教」を選ぶと、レース情報のあとに調教データ（坂路・ウッド）も続けて取り込みます";
inline constexpr std::string_view HOME_TRAINING_NEEDS_RACE_NOTE = "調教データは、レース情報を取り込んだあとに取り込めます";
// {kinds} occurs twice and is filled from one argument, so the data named as unfinished and the
// data the button must include cannot disagree.
inline constexpr std::string_view HOME_SETUP_UNFINISHED_FMT = "{kinds}の取り込みが途中で止まっています（{period}）。取り込む範囲を変えずに{kinds}を含むボタンを押すと、続きから取り込みます";
// Uses the lower-case kinds of the button tables, but the texts name the data and not the buttons.
// They read correctly in the {kinds} positions of HOME_SETUP_UNFINISHED_FMT, where a button label
// such as "調教のみ" would not.
inline constexpr auto HOME_SETUP_UNFINISHED_KINDS = labels({
    {"race", "レース情報"}, {"training", "調教データ"}, {"all", "レース情報と調教データ"}});
inline constexpr std::string_view HOME_TRAINING_SUB_FMT = "調教データ 坂路 {hanro}／ウッド {wood}";
inline constexpr std::string_view HOME_TRAINING_SPAN_FMT = "{first} 〜 {last}";
inline constexpr std::string_view HOME_TRAINING_NONE = "まだ取り込んでいません";
namespace detail {
// Ends with a space that separates it from the words joined after it. It matches the opening of
// HOME_TRAINING_SUB_FMT, so the line begins alike whether or not training data has been imported.
inline constexpr std::string_view TRAINING_SUB_HEAD = "調教データ ";
}  // namespace detail
inline constexpr std::string_view HOME_TRAINING_SUB_NONE = join_v<detail::TRAINING_SUB_HEAD, HOME_TRAINING_NONE>;
// Keyed by data kind; "SLOP+WOOD" names both workout kinds together.
inline constexpr auto HOME_SETUP_KIND_NAMES = labels({
    {"RACE", "レース情報"}, {"SLOP", "坂路の調教データ"}, {"WOOD", "ウッドの調教データ"},
    {"SLOP+WOOD", "調教データ（坂路・ウッド）"}});
// Goes between two names to make one phrase, for example "レース情報" and "坂路の調教データ" become
// "レース情報と坂路の調教データ".
inline constexpr std::string_view HOME_SETUP_KIND_JOIN = "と";
inline constexpr std::string_view HOME_SETUP_PERIOD_RECOMMENDED_MARK = "（推奨）";
inline constexpr std::string_view HOME_SETUP_BLOCKED_NOTE = "手順1の確認が済むと開始できます";
// Pairs the shown text with the number used for calculation, so nothing has to parse the year
// count out of the label.
struct PeriodChoice {
  std::string_view label;
  int years;
};
// The 10-year label already contains the text of HOME_SETUP_PERIOD_RECOMMENDED_MARK. Code that
// adds the mark itself would show it twice, and changing the mark means changing this label as
// well.
inline constexpr std::array<PeriodChoice, 4> HOME_SETUP_PERIOD_CHOICES{{
    {"直近10年（推奨）", 10}, {"直近5年", 5}, {"直近3年", 3}, {"直近1年", 1}}};
inline constexpr std::string_view HOME_BUILDING_HEAD = "収録データベースを作成しています";
inline constexpr std::string_view HOME_BUILDING_ELAPSED_LABEL = "経過";
inline constexpr std::string_view HOME_BUILDING_RECORDS_LABEL = "取り込み済み";
inline constexpr std::string_view HOME_BUILDING_RECORDS_UNIT = "レコード";
inline constexpr std::string_view HOME_ABORT_BUTTON = "中断";
inline constexpr std::string_view HOME_BUILDING_RESUME_NOTE = "中断しても、次回は続きから再開します（取得済みのぶんは失われません）";
inline constexpr std::string_view HOME_BUILDING_EXEC_NOTE = "取り込み中は検証を実行できません。この画面は閉じても取り込みは続きます。";
inline constexpr std::string_view HOME_BUILDING_JV_DIALOG_NOTE = "JV-Link の画面（セットアップ）が出たら、その画面の案内どおりに操作してください。操作するまで取り込みは進みません。";
inline constexpr std::string_view HOME_DIFF_CANCELLED_TEXT = "取り込みを中断しました。データは壊れていません（次回は同じところから取り直します）";
// The window closed while a fetch runs: the question and its two answers.
inline constexpr std::string_view HOME_CLOSE_BUILD_QUESTION = "収録データベースの作成中です。ウィンドウを閉じると取り込みは止まります（次に同じ範囲で作成のボタンを押すと、取り込み済みの続きから再開します）。閉じますか？";
inline constexpr std::string_view HOME_CLOSE_DIFF_QUESTION = "最新データの取得中です。ウィンドウを閉じると取得は止まります（データは壊れず、次回は同じところから取り直します）。閉じますか？";
inline constexpr std::string_view HOME_CLOSE_OK = "止めて閉じる";
inline constexpr std::string_view HOME_CLOSE_CANCEL = "閉じずに続ける";
inline constexpr std::string_view HOME_DIFF_ABORT_NOTE = "中断してもデータは壊れませんが、この回の取り込みは最初からやり直しになります";
// "done" and "truncated" both mean that data was saved, but "truncated" says more remains to be
// imported, so the two must not be merged. A phase that is not listed makes at() throw, so a new
// phase needs an entry here before it can be shown that way.
inline constexpr auto HOME_PROGRESS_PHASE_LABELS = labels({
    {"open", "JV-Link に問い合わせています…"},
    {"opened", "取り込みの準備ができました"},
    {"read", "ダウンロードと読み取りをしています…"},
    {"write", "データベースへ書き込んでいます…"},
    {"finalize", "データベースを点検しています…"},
    {"step_done", "ここまでを保存しました。次へ進みます…"},
    {"done", "取り込みが終わりました"},
    {"truncated", "ここまでを保存しました（続きがあります）"},
    {"cancelled", "中断しました"},
    {"failed", "取り込みに失敗しました"},
    {"not_run", "実行していません"}});
inline constexpr std::string_view HOME_PROGRESS_IDLE_NOTE = "しばらく応答がありません（ダウンロード待ちの可能性があります）";
// Both arguments have to be split beforehand, since the format carries nothing over: 125 seconds
// go in as m=2 and s=5 and give "2分05秒". The seconds must be whole numbers, because the 02d spec
// refuses a text with ValueError.
inline constexpr std::string_view HOME_ELAPSED_MS_FMT = "{m}分{s:02d}秒";
// Here the minutes are padded and the hours are not: h=1 and m=5 give "1時間05分". The minutes passed
// must be the rest after the hours, not the total.
inline constexpr std::string_view HOME_ELAPSED_HM_FMT = "{h}時間{m:02d}分";
inline constexpr std::string_view HOME_SOURCE_OFFER_TITLE = "取り込めるデータがありませんでした";
inline constexpr std::string_view HOME_SOURCE_RETRY_BUTTON = "取得元を選んで、もう一度実行する";
namespace detail {
// Kept without a line break at its end, because the pieces are separated by PARAGRAPH_BREAK when
// they are joined.
inline constexpr std::string_view SOURCE_OFFER_QUESTION =
    "JV-Link の取得元を選ぶ画面を出して、もう一度実行しますか？";
// Two line breaks, which leave one blank line between paragraphs. It is named because join_v takes
// only named parts.
inline constexpr std::string_view PARAGRAPH_BREAK = "\n\n";
}  // namespace detail
inline constexpr std::string_view HOME_SOURCE_OFFER_TEXT =
    join_v<detail::SOURCE_OFFER_QUESTION, detail::PARAGRAPH_BREAK, JV_SOURCE_DIALOG_FORECAST>;
// Becomes part of the confirmation formats through HOME_CONFIRM_TAIL, so a literal brace in it
// would have to be doubled to get through fill().
inline constexpr std::string_view HOME_SETUP_JV_CONFLICT_NOTE =
    "取り込みの間は、このパソコンの JV-Link を本ソフトが使います。JV-Link を使うほかのソフトは、取り込みが終わるまで待たされることがあります。";
// Starts with a paragraph break, so it can follow a one-sentence question directly. It contains no
// placeholders, which means that joining it to a format adds nothing to the arguments the caller
// has to supply.
inline constexpr std::string_view HOME_CONFIRM_TAIL = join_v<detail::PARAGRAPH_BREAK, HOME_SETUP_JV_CONFLICT_NOTE,
                                                       detail::PARAGRAPH_BREAK, JV_SOURCE_DIALOG_FORECAST>;
namespace detail {
// Each head below becomes a full format only after HOME_CONFIRM_TAIL is joined on. The set-up
// heads need {period} alone.
inline constexpr std::string_view SETUP_RACE_HEAD = "{period}のレース情報を取り込みます。よろしいですか？";
inline constexpr std::string_view SETUP_ALL_HEAD = "{period}のレース情報と調教データ（坂路・ウッド）を取り込みます。よろしいですか？";
// Needs {first}, the start of the present data, besides {period}. The matching resume text needs
// {period} alone, so code that switches between them should supply both arguments or choose its
// arguments with the text.
inline constexpr std::string_view REBUILD_RACE_NORMAL =
    "{period}のレース情報を取り込み直します（いまの収録は{first}からです）。よろしいですか？";
inline constexpr std::string_view REBUILD_RACE_RESUME =
    "{period}のレース情報の取り込みを、止まったところから続けます。よろしいですか？";
// Unlike the normal texts for "race" and "all", this one has no {first}: it does not say where the
// stored training data begins.
inline constexpr std::string_view REBUILD_TRAINING_NORMAL =
    "{period}の調教データ（坂路・ウッド）を取り込み直します。よろしいですか？";
inline constexpr std::string_view REBUILD_TRAINING_RESUME =
    "{period}の調教データの取り込みを、止まったところから続けます。よろしいですか？";
inline constexpr std::string_view REBUILD_ALL_NORMAL =
    "{period}のレース情報と調教データを取り込み直します（いまの収録は{first}からです）。よろしいですか？";
inline constexpr std::string_view REBUILD_ALL_RESUME =
    "{period}のレース情報と調教データの取り込みを、止まったところから続けます。よろしいですか？";
// Takes four values, and {tail} still has to be supplied when there is nothing to add, as an empty
// text, because a missing argument raises KeyError. It stands just before the closing 。 and so
// suits a remark in brackets such as HOME_REBUILD_CONFIRM_SKIP_RACE_TAIL. This {tail} is separate
// from HOME_CONFIRM_TAIL, which is joined on behind the whole sentence.
inline constexpr std::string_view REBUILD_SKIP_HEAD =
    "{period}の{done}は取り込みが済んでいるため、取り込み直しません。{rest}を取り込みます{tail}。";
}  // namespace detail
// First-run confirmations by set-up kind; "training" has none (its first-run
// button can never be pressed).
inline constexpr auto HOME_SETUP_CONFIRM_FMTS = labels({
    {"race", join_v<detail::SETUP_RACE_HEAD, HOME_CONFIRM_TAIL>},
    {"training", ""},
    {"all", join_v<detail::SETUP_ALL_HEAD, HOME_CONFIRM_TAIL>}});
// Holds two texts for each kind, which a LabelTable entry cannot: one for importing again from the
// start and one for going on from where an import stopped.
struct RebuildConfirm {
  std::string_view kind;
  std::string_view normal;
  std::string_view resume;
};
// Uses the same three kinds as the button tables, but it is a plain array without find(), so the
// entry has to be found by comparing kind. Its "training" entry has real texts, while the one in
// HOME_SETUP_CONFIRM_FMTS is empty.
inline constexpr std::array<RebuildConfirm, 3> HOME_REBUILD_CONFIRM_FMTS{{
    {"race", join_v<detail::REBUILD_RACE_NORMAL, HOME_CONFIRM_TAIL>,
     join_v<detail::REBUILD_RACE_RESUME, HOME_CONFIRM_TAIL>},
    {"training", join_v<detail::REBUILD_TRAINING_NORMAL, HOME_CONFIRM_TAIL>,
     join_v<detail::REBUILD_TRAINING_RESUME, HOME_CONFIRM_TAIL>},
    {"all", join_v<detail::REBUILD_ALL_NORMAL, HOME_CONFIRM_TAIL>,
     join_v<detail::REBUILD_ALL_RESUME, HOME_CONFIRM_TAIL>}}};
inline constexpr std::string_view HOME_REBUILD_CONFIRM_SKIP_FMT = join_v<detail::REBUILD_SKIP_HEAD, HOME_CONFIRM_TAIL>;
// Quotes the rebuild button as written text, not through join_v. It has to be edited together with
// KIND_RACE_BUTTON or ELLIPSIS to keep naming a button the user can find.
inline constexpr std::string_view HOME_REBUILD_CONFIRM_SKIP_RACE_TAIL = "（レース情報も取り直すときは［レース情報のみ…］を押してください）";
inline constexpr std::string_view BUILD_NAV_LABEL = "シミュレーション条件";
inline constexpr std::string_view SIDEBAR_FOOTER_LABEL = "最新取込";
inline constexpr std::string_view FROZEN_HELPER_MISSING_TEXT = "データ取得プログラムが見つかりません。インストールし直してください。";

// --- Operate ---------------------------------------------------------------
inline constexpr std::string_view OPERATE_NAV_LABEL = "運用";
inline constexpr std::string_view OPERATE_NO_VOTE_NOTE = "本ソフトは投票しません（買い目の提示まで）";
inline constexpr std::string_view OPERATE_SELLING_NOTE = "出走取消や発売の有無は当日決まります（この一覧は出走を保証しません）";
inline constexpr std::string_view OPERATE_FETCH_BUSY_NOTE = "取得中はJRA-VAN接続を占有します（当日処理と競合するときは時間をずらしてください）";
inline constexpr std::string_view OPERATE_FRESHNESS_FMT = "前走成績は{confirmed_last_date}までの確定成績に基づきます";
inline constexpr std::string_view OPERATE_PAST_DATE_NOTE = "この日の確定成績は収録済みです（精算は成績画面で確認できます）";
// "A" means bets can be picked the day before and "B" that race-day information is needed first.
// OPERATE_STAGE_B_APPLY_NOTE repeats the text of "B", so a change of wording touches both.
inline constexpr auto OPERATE_STAGE_LABEL = labels({{"A", "前日抽出可能"}, {"B", "当日情報が必要"}});
inline constexpr std::string_view OPERATE_STAGE_B_APPLY_NOTE = "当日情報が必要";
inline constexpr std::string_view OPERATE_STAKE_RACE_DAY_NOTE = "当日情報を取得すると抽出できます（払戻額一定の金額は取得時点のオッズで按分します）";
inline constexpr std::string_view OPERATE_INDEX_NO_ROWS_NOTE = "この対象日には、このルールが使う指数の行が1件もありません（指数の取込をご確認ください）";
inline constexpr std::string_view OPERATE_DAY_NO_SUPPLY_NOTE = "この日は当日の板も確定オッズもありません（当日情報を取得するか、別の日を選んでください）";
inline constexpr std::string_view OPERATE_ODDS_BASIS_FINAL_NOTE = "確定オッズで抽出しました";
inline constexpr std::string_view OPERATE_ODDS_BASIS_RACEDAY_NOTE = "当日の板で抽出しました（値は発走まで動きます）";
inline constexpr std::string_view OPERATE_ODDS_BASIS_NONE = "来歴なし";
inline constexpr std::string_view OPERATE_RACE_DATE_IGNORED_NOTE = "開催日は参照しません（対象日で抽出します）";
inline constexpr std::string_view OPERATE_RACE_DATE_NOT_SINGLE_NOTE = "開催日の条件が「または」の枠や入れ子にあるルールは運用では当てられません（条件を1組にまとめてください）";
inline constexpr std::string_view OPERATE_SOURCE_CHANGED_NOTE = "データが更新されています。再読込してください";
inline constexpr std::string_view OPERATE_RELOAD_BUTTON = "再読込";
inline constexpr std::string_view OPERATE_MASTER_MISSING_TEXT = "運用に使う収録データベースがまだありません（ホーム画面の「はじめの準備」で作成してください）";
inline constexpr std::string_view OPERATE_DATA_HEAD = "対象日・データ";
inline constexpr std::string_view OPERATE_RULES_HEAD = "ルール";
inline constexpr std::string_view OPERATE_RULE_SELECT_LABEL = "ルール";
inline constexpr std::string_view OPERATE_BETS_HEAD = "該当馬・買い目";
inline constexpr std::string_view OPERATE_FETCH_BUTTON = "最新開催データを取得";
inline constexpr std::string_view OPERATE_APPLY_BUTTON = "ルール該当馬を抽出する";
inline constexpr std::string_view OPERATE_TARGET_DATE_LABEL = "対象日";
inline constexpr std::string_view OPERATE_MASTER_LABEL = "使用DB（確定成績）";
inline constexpr std::string_view OPERATE_RACE_COUNT_LABEL = "レース数";
inline constexpr std::string_view OPERATE_NO_RULES = "保存済みルールがありません（S1で組んで保存してください）";
inline constexpr std::string_view OPERATE_NO_RACES = "対象日のレースがありません（［最新開催データを取得］で取り込むか、対象日を選び直してください）";
inline constexpr std::string_view OPERATE_NOT_APPLIED = "ルールを選んで［ルール該当馬を抽出する］を押してください";
// The races and bets have their units in the sentence, but {total} has none, so the value passed
// must already be a complete amount. When some stakes could not be worked out,
// OPERATE_TOTAL_PARTIAL_SUFFIX is worded to follow such an amount.
inline constexpr std::string_view OPERATE_APPLIED_FMT = "{n_races} レース中 {n_hit_races} レースで {n_bets} 点（購入金額の合計 {total}）・見送り {n_skip} レース";
inline constexpr std::string_view OPERATE_APPLIED_NONE = "買い目は1点も出ませんでした（見送りの理由は下の「見送りのレース」を開くと読めます）";
inline constexpr std::string_view OPERATE_RECORD_FAILED_FMT = "この適用は履歴に記録できませんでした（{identifier}）";
// The codes are field names and their order is the column order on screen. The first three columns
// match those of OPERATE_SKIP_COLUMNS, which keeps the list of bets and the list of skipped races
// readable side by side.
inline constexpr auto OPERATE_BET_COLUMNS = labels({
    {"date", "日付"}, {"course", "競馬場"}, {"race_no", "レース"}, {"umaban", "馬番"},
    {"horse_name", "馬名"}, {"bet_type", "券種"}, {"combo_disp", "買い目"}, {"stake_yen", "購入金額"}});
// A row list, not a column list: walking it gives the lines of the rule summary from top to
// bottom, each code naming the field that supplies the value.
inline constexpr auto OPERATE_RULE_INFO_ROWS = labels({
    {"bet_text", "券種・買い方"}, {"priority_text", "優先順位"}, {"alloc_text", "配分方式"},
    {"stage_label", "段判定"}, {"blocking_text", "当日情報が必要な列"}, {"saved_text", "保存"},
    {"odds_basis_text", "オッズの来歴"}});
inline constexpr auto OPERATE_SKIP_COLUMNS = labels({
    {"date", "日付"}, {"course", "競馬場"}, {"race_no", "レース"}, {"reason", "理由"}});
inline constexpr std::string_view OPERATE_SKIP_FOLD_FMT = "見送りのレース（{n}）＝買い目が出なかったレースと理由";
inline constexpr std::string_view OPERATE_APPLIED_RULE_FMT = "抽出したルール: {name}（対象日 {target_date}）";
inline constexpr std::string_view OPERATE_APPLIED_RULE_NONE = "抽出したルール: なし";
inline constexpr std::string_view OPERATE_APPLIED_RULE_NO_NAME = "名前のないルール";
inline constexpr std::string_view OPERATE_RACE_NO_FMT = "{n}R";
// Filled from texts that are already composed. {key} and {direction} touch, so the direction has
// to bring its own brackets from OPERATE_RANK_DIRECTION_FMT, and {form} comes from one of the two
// formats below. With key "人気", direction "（小さい順）", form "上位 3 頭" and u=3 the result is
// "人気（小さい順）・上位 3 頭・最大 3 点".
inline constexpr std::string_view OPERATE_PRIORITY_FMT = "{key}{direction}・{form}・最大 {u} 点";
inline constexpr std::string_view OPERATE_RANK_DIRECTION_FMT = "（{direction}）";
inline constexpr std::string_view OPERATE_FORM_TOP_N_FMT = "上位 {n} 頭";
inline constexpr std::string_view OPERATE_FORM_AXIS_FMT = "軸1頭＋相手 {m} 頭";
// {amount} follows its label without a unit, so the value must include one. The label differs by
// mode: ALLOC_AMOUNT_LABEL has a payout target for "equal_payout" and a stake per bet for
// "fixed_amount".
inline constexpr std::string_view OPERATE_ALLOC_FMT = "{mode}・{amount_label} {amount}";
inline constexpr std::string_view OPERATE_SAVED_FMT = "{mtime}（保存済み）";
inline constexpr std::string_view OPERATE_RACEDAY_FETCH_BUTTON = "当日情報（オッズ・馬体重等）を取得";
inline constexpr std::string_view OPERATE_RACEDAY_FMT = "当日情報（当日オッズ・馬体重）: {at} 時点（発走前のレースは取り直すと変わります）";
inline constexpr std::string_view OPERATE_RACEDAY_NONE = "当日情報（当日オッズ・馬体重）: 未取得";
inline constexpr std::string_view OPERATE_STARTED_RACE_NOTE = "発走時刻を過ぎたレースも表示します（発走後のレースは購入できません）";
inline constexpr std::string_view OPERATE_RACEDAY_NEEDED_NOTE = "当日情報を取得すると抽出できます";
inline constexpr std::string_view OPERATE_RACEDAY_BUSY_JOB_NOTE = "いま当日情報を取り込んでいます（終わるまでお待ちください）";
inline constexpr std::string_view OPERATE_RACEDAY_STARTED_TEXT = "当日情報の取得を始めました";
inline constexpr std::string_view OPERATE_RACEDAY_BROKEN_NOTE = "当日情報を読めませんでした（取得し直してください）";
// Says, like the cancelled text below, that the earlier race-day data is still in place. A caller
// may show it only while a failed fetch really leaves the previous data untouched.
inline constexpr std::string_view OPERATE_RACEDAY_TIMEOUT_TEXT = "当日情報の取得が時間内に終わりませんでした（前回の当日情報はそのまま残っています）";
inline constexpr std::string_view OPERATE_RACEDAY_CANCELLED_TEXT = "当日情報の取得を中止しました（前回の当日情報はそのまま残っています）";
inline constexpr std::string_view OPERATE_STAKE_ODDS_MISSING_NOTE = "オッズが揃っていないため金額を出していません";
inline constexpr std::string_view OPERATE_TOTAL_PARTIAL_SUFFIX = "（一部未算出）";
// States the time of the values used, so it needs {at}. OPERATE_STAGE_B_FINAL_ODDS_LABEL is the
// form for final odds, where no time applies.
inline constexpr std::string_view OPERATE_STAGE_B_WITH_RACEDAY_FMT = "当日情報が必要（{at} 時点の値で抽出）";
inline constexpr std::string_view OPERATE_STAGE_B_FINAL_ODDS_LABEL = "確定オッズの値で抽出";
inline constexpr std::string_view OPERATE_APPLIED_RULE_RACEDAY_FMT = "抽出したルール: {name}（対象日 {target_date}・当日情報 {at} 時点）";
inline constexpr std::string_view OPERATE_ODDS_DIFF_NOTE = "検証は確定オッズ、運用は当日の板＝条件が異なります（当日の値は発走まで動きます）";
// Names the columns that need race-day information. A column outside this list has no text here,
// so find() is the way to ask about an arbitrary column.
inline constexpr auto OPERATE_STAGE_B_COLUMN_LABEL = labels({
    {"tansho_odds_x10", "単勝オッズ"}, {"fukusho_odds_low_x10", "複勝オッズ（下限）"},
    {"popularity_at_sale", "人気"}, {"horse_weight", "馬体重"}, {"baba_code", "馬場状態"},
    {"headcount_at_sale", "発売時の頭数"}});
// This note and the next differ only in mentioning training data. The choice between them has to
// match what the fetch really updates, or the user is told of data that was not refreshed.
inline constexpr std::string_view OPERATE_FETCH_SCOPE_NOTE = "出馬表と、確定した過去レースの成績、調教（坂路・ウッド）を前回取得以降の差分で更新します";
inline constexpr std::string_view OPERATE_FETCH_SCOPE_NOTE_RACE = "出馬表と、確定した過去レースの成績を前回取得以降の差分で更新します";

// --- Per-value statistics popup --------------------------------------------
inline constexpr std::string_view FS_OPEN_BUTTON = "値ごとの成績を見る";
inline constexpr std::string_view FS_TITLE_FMT = "{col}の値ごとの成績";
inline constexpr auto FS_RECOVERY_LABEL = labels({
    {"stake_equal", "回収率（購入額均等）"}, {"payout_equal", "回収率（払戻額均等）"}});
inline constexpr std::string_view FS_PLACE_RECOVERY_LABEL = "複勝の回収率";
inline constexpr std::string_view FS_WIN_RATE_LABEL = "勝率";
inline constexpr std::string_view FS_PLACE_RATE_LABEL = "複勝率";
inline constexpr std::string_view FS_COUNT_LABEL = "頭数";
inline constexpr auto FS_VIEW_LABEL = labels({{"value", "値ごとのグラフ"}, {"threshold", "しきい値のグラフ"}});
// The three modes also key FS_HEADING_FMT. "le" keeps values up to a limit, "ge" from a limit
// upwards and "range" between two, with the limits themselves included.
inline constexpr auto FS_MODE_LABEL = labels({
    {"le", "以下を残す"}, {"ge", "以上を残す"}, {"range", "範囲を残す"}});
inline constexpr std::string_view FS_LOWER_LABEL = "下限";
inline constexpr std::string_view FS_UPPER_LABEL = "上限";
inline constexpr std::string_view FS_STEP_MINUS = "1つ小さい刻みへ";
inline constexpr std::string_view FS_STEP_PLUS = "1つ大きい刻みへ";
inline constexpr std::string_view FS_STEP_FIELD = "値を入れる欄";
inline constexpr std::string_view FS_SLIDER_HINT = "つまみ・［－］［＋］・欄のどれでも値を選べます（欄は Enter で確定）";
inline constexpr std::string_view FS_NOTE_SNAPPED = "選べる範囲の外なので、いちばん近い端に寄せました";
inline constexpr std::string_view FS_NOTE_REVERTED = "数として読めないので、元の値に戻しました";
// Concerns the two ends meeting each other, while FS_NOTE_SNAPPED concerns the edge of the
// selectable range. Both describe a value that was moved, so the number in the field differs from
// what was entered.
inline constexpr std::string_view FS_NOTE_CLAMPED = "下限が上限を越えないよう、相手の位置に寄せました";
// {step} occurs twice and is filled from one argument. It has no number spec, so a ready-made text
// such as FS_STEP_RATE_TEXT fits as well as a whole number.
inline constexpr std::string_view FS_NOTE_FINE_FMT = "この項目は{step}ずつ選べるので、{step}きざみのいちばん近い値に寄せました";
// Shows the stored step beside its meaning: 10 stands for 0.1％, so 100 in the same units is 1％. It
// is fixed text and calculates nothing.
inline constexpr std::string_view FS_STEP_RATE_TEXT = "10（0.1％）";
// Which limits are needed depends on the mode: "le" uses {hi}, "ge" uses {lo} and "range" uses
// both, each with {unit}. The result fits {cond} in FS_PREVIEW_HEAD_FMT: lo=3, hi=5 and unit "倍"
// give "3〜5倍", and for "単勝オッズ" the heading reads "単勝オッズを3〜5倍にすると".
inline constexpr auto FS_HEADING_FMT = labels({
    {"le", "{hi}{unit}以下"}, {"ge", "{lo}{unit}以上"}, {"range", "{lo}〜{hi}{unit}"}});
inline constexpr std::string_view FS_PREVIEW_HEAD_FMT = "{col}を{cond}にすると";
// In display order: the name of the row, its value under the chosen condition, and the value over
// all runners for comparison.
inline constexpr std::array<std::string_view, 3> FS_PREVIEW_COLS{"項目", "この条件", "全体の平均"};
inline constexpr std::string_view FS_ROW_REMAIN = "残る頭数";
// {share} has no percent sign after it, so the value has to include one. {n} and {per_year} are
// followed by 頭 and take bare numbers.
inline constexpr std::string_view FS_REMAIN_FMT = "{n}頭（1年あたり{per_year}頭・全体の{share}）";
inline constexpr std::string_view FS_TOTAL_FMT = "{n}頭";
// Gives direction and nothing more, with "same" for values that are nearly equal. FS_ARROW_NOTE
// tells the user the arrow is not a verdict, so colouring or ranking by it would contradict the
// screen's own words.
inline constexpr auto FS_ARROW = labels({{"up", "↑"}, {"down", "↓"}, {"same", "→"}});
inline constexpr std::string_view FS_ARROW_NOTE = "↑↓は全体の平均より高い・低い（→はほぼ同じ）を示すだけで、良し悪しの判定ではありません";
inline constexpr std::string_view FS_REFERENCE = "参考";
// The limit of 300 is part of the wording. It has to agree with the limit used to fade the
// intervals, and FS_CAT_REFERENCE_NOTE repeats it for categories.
inline constexpr std::string_view FS_REFERENCE_NOTE = "薄い区間は300頭未満（参考）";
inline constexpr std::string_view FS_YEAR_RANGE_NOTE = "縦の線は年ごとの最小〜最大（30頭未満の年は除く）";
inline constexpr std::string_view FS_AVERAGE_LABEL = "全体の平均";
// Always names both ends, even when the user picked just one. The other end is then filled in
// automatically, which the matching FS_WRITE_AUTO text explains after this sentence.
inline constexpr std::string_view FS_WRITE_FMT = "反映すると条件の行は「{lo}以上{hi}以下」";
// Explains the end the user did not choose: under "le" the lower end is taken from the smallest
// value, under "ge" the upper end from the largest. With "range" both ends were chosen, so look
// the mode up with find(), since at("range") throws.
inline constexpr auto FS_WRITE_AUTO = labels({
    {"le", "（下限は最小値を自動）"}, {"ge", "（上限は最大値を自動）"}});  // "range": nothing
inline constexpr std::string_view FS_APPLY = "作成中のルールに反映";
inline constexpr std::string_view FS_UNDO = "反映を元に戻す";
inline constexpr std::string_view FS_APPLIED = "条件の行に反映しました";
inline constexpr std::string_view FS_PREPARING = "準備中（材料を作っています）";
inline constexpr std::string_view FS_PREPARING_FMT = "{done}／{total}行・残り約{sec}秒";
inline constexpr std::string_view FS_PAUSED = "検証の実行中は一時止めています";
inline constexpr std::string_view FS_BUSY_RUN = "検証の実行中は計算できません";
inline constexpr std::string_view FS_FIXED_FILTER_NOTE = "ルールの①を直すと変わります";
inline constexpr std::string_view FS_RACE_COND_INCOMPLETE = "ルールの①を直すと使えます";
inline constexpr std::string_view FS_RULE_INCOMPLETE = "ルールを組み立てられる状態で使えます";
inline constexpr std::string_view FS_RACE_DATE_REQUIRED = "ルールの①の開催日を範囲で入れると使えます";
inline constexpr std::string_view FS_COND2_NOT_APPLIED = "②のほかの条件は掛けていません";
inline constexpr std::string_view FS_OTHER_RACE_COND_FMT = "①のほかの条件{n}件も掛けています";
inline constexpr std::string_view FS_SIM_PERIOD_NOT_SHOWN = "シミュレーション期間はこの画面では見られません";
inline constexpr std::string_view FS_MISSING_FMT = "値なし{n}頭（表に入れていません・全体には含めています）";
inline constexpr std::string_view FS_EXCLUDE_TOO_WIDE = "シミュレーション期間が長すぎて分析期間がありません";
inline constexpr std::string_view FS_POPULATION_EMPTY = "この①と期間に当たるレースがありません";
inline constexpr std::string_view FS_VOID_FOUND = "このデータでは計算できません";
inline constexpr auto FS_FILTER_LABEL = labels({
    {"track", "芝ダ"}, {"distance", "距離"}, {"course", "競馬場"}, {"class", "クラス"}, {"all", "指定なし"}});
inline constexpr std::string_view FS_BASIS_LABEL = "母数";
inline constexpr std::string_view FS_BASIS_POPULATION = "①と分析期間に当たるレースの出走馬（確定の単勝オッズがある馬・返還を除く・値なしを含む）";
inline constexpr std::string_view FS_BASIS_BET_TYPES_LABEL = "券種";
inline constexpr std::string_view FS_BASIS_BET_TYPES = "単勝・複勝（100円ずつ）";
// Turns the reason why the statistics are unavailable into a sentence. "void_found" takes
// FS_VOID_FOUND by name, so the same condition reads alike wherever it is reported.
inline constexpr auto FS_REASON = labels({
    {"wal_pending", "取り込みの途中の物が残っているため、材料を作れません"},
    {"no_db", "データがありません"},
    {"void_found", FS_VOID_FOUND},
    {"write_failed", "材料を書き出せませんでした"},
    {"error", "材料を作れませんでした"}});
// Says that the row being looked at is left out. Applying that row's own condition would remove
// the very values the table is meant to compare.
inline constexpr std::string_view FS_COND2_LABEL = "②のほかの条件（いま見ている行は除く）";
// The first two texts after this describe the state when the switch is on: a count of applied
// conditions, or none to apply. The ones after them explain why the conditions could not be
// applied or did not finish.
inline constexpr auto FS_COND2_TOGGLE = labels({{"apply", "掛ける"}, {"skip", "掛けない"}});
inline constexpr std::string_view FS_COND2_APPLIED_FMT = "②のほかの条件{n}件を掛けています";
inline constexpr std::string_view FS_COND2_NONE = "②にほかの条件はありません";
inline constexpr std::string_view FS_COND2_OR = "「または」の枠の中の行は、②のほかの条件を掛けられません";
inline constexpr std::string_view FS_COND2_INCOMPLETE = "②のほかの条件を組み立てられる状態で掛けられます";
inline constexpr std::string_view FS_COND2_INDEX = "②のほかの条件の外部指数のファイルを読めないため、掛けられません";
inline constexpr std::string_view FS_COND2_STOPPED_FMT = "②のほかの条件を当てる途中で止まりました（{identifier}）";
inline constexpr std::string_view FS_COND2_CANCELLED = "中断しました（②のほかの条件は掛けていません）";
inline constexpr std::string_view FS_APPLYING = "②のほかの条件を当てています";
inline constexpr std::string_view FS_APPLYING_FMT = "{done}／{total}レース";
inline constexpr std::string_view FS_CANCEL = "中断";
// The longer form of FS_BASIS_POPULATION, for when {n} other conditions also narrow the runners.
// Showing the short form in that case would state too large a base for the percentages.
inline constexpr std::string_view FS_BASIS_POPULATION_OTHERS_FMT = "①と分析期間に当たるレースの出走馬のうち、②のほかの条件{n}件を通った馬（確定の単勝オッズがある馬・返還を除く・値なしを含む）";
inline constexpr std::string_view FS_TRANSFORM_RANK = "レース内順位";
inline constexpr std::string_view FS_TRANSFORM_ZSCORE = "レース内偏差値";
inline constexpr std::string_view FS_TRAINING_NO_TABLE = "この DB には調教のデータがありません";
inline constexpr std::string_view FS_INDEX_UNREADABLE_FMT = "外部指数のファイルを読めませんでした（{identifier}）";
inline constexpr std::string_view FS_INDEX_NO_OVERLAP = "外部指数の値が、ルールの①と分析期間のレースにありません";
inline constexpr std::string_view FS_INDEX_PREPARING = "外部指数を読み込んでいます";
inline constexpr std::string_view FS_TRANSFORM_CANCELLED = "中断しました（もう一度開くと数え直します）";
inline constexpr std::string_view FS_TRANSFORM_STOPPED_FMT = "変換の値を作る途中で止まりました（{identifier}）";
inline constexpr std::string_view FS_INDEX_VALUE_TOO_LARGE = "外部指数の値が大きすぎて読めません";
inline constexpr std::string_view FS_CAT_NO_THRESHOLD = "区分の項目なので、しきい値の形は使いません";
inline constexpr std::string_view FS_CAT_PICK_HEAD = "残す区分を選ぶ";
inline constexpr std::string_view FS_CAT_PICK_ONE_HEAD = "残す区分を1つ選ぶ";
inline constexpr std::string_view FS_EQ_ONE_ONLY = "比較が「＝」の行なので、1つだけ選べます";
inline constexpr std::string_view FS_CAT_REFERENCE_NOTE = "薄い区分は300頭未満（参考）";
// For a row that accepts a list: {values} takes the already joined categories. FS_WRITE_EQ_FMT is
// for a row compared with "＝", which can hold a single category.
inline constexpr std::string_view FS_WRITE_IN_FMT = "反映すると条件の行は「{values}のいずれか」";
inline constexpr std::string_view FS_WRITE_EQ_FMT = "反映すると条件の行は「{value}」";
inline constexpr std::string_view FS_CAT_NONE_PICKED = "1つ以上選ぶと反映できます";
inline constexpr std::string_view FS_VIEW_RANGE_NOTE = "範囲を残すときは、しきい値のグラフは使いません";

// --- Results ---------------------------------------------------------------
inline constexpr std::string_view NOT_RECORDED = "未記録";
inline constexpr std::string_view RESULTS_EMPTY_NOTE = "まだ表示できる成績がありません。検証を実行するか、保存済みの成績を開くと、ここに結果が出ます。";
inline constexpr std::string_view HEADER_DIFF_NOTE_FMT = "前回の実行と、集計に使ったデータの素性が違います（{n}項目）。内訳は成績CSVの先頭に入っています。";
inline constexpr std::string_view RECOVERY_ALT_FLOW = "回収率（検証結果）";
inline constexpr std::string_view FLOW_BTN_COMPILE = "検査";
inline constexpr std::string_view FLOW_BTN_SAVE = "保存";
inline constexpr std::string_view L_DATE_FROM = "（開始）";
inline constexpr std::string_view L_DATE_TO = "（終了）";
inline constexpr std::string_view TAKEOUT_HEADING = "計算上の目安（控除率を引いた戻り）";
// One sentence for each reason why no theoretical return can be given. "no_bet_type" and
// "no_period" mean that the saved result lacks the fact, while "rate_not_covered" means that the
// facts are there but the rate table has no entry for the period.
inline constexpr auto TAKEOUT_REASON_TEXT = labels({
    {"no_bet_type", "この結果には券種の記録がありません（古い保存物です）。"},
    {"no_period", "この結果には対象期間の記録がありません。"},
    {"rate_not_covered", "この期間の控除率が表にありません（TAKEOUT_NO_RATE）。"}});
inline constexpr std::string_view TAKEOUT_VERSION_MISMATCH_NOTE = "保存したときと今とで控除率の表が違います。";
// Explains why a breakdown cannot be shown. All but "odds_unused" are cured by running again. That
// one follows from the rule itself, which uses no odds, so its text makes no such offer.
inline constexpr auto AXIS_REASON_TEXT = labels({
    {"no_race_axes", "この結果にはレースの属性が入っていません（実行し直すと出せます）。"},
    {"no_votes", "この結果には確定票数が入っていません（実行し直すと出せます）。"},
    {"odds_unused", "このルールはオッズを使っていないため、オッズ帯には分けられません。"},
    {"no_axis_material", "この結果には、この見方に必要なレース属性が入っていません（この見方より前に実行した結果です。実行し直すと出せます）。"},
    {"no_final_odds", "この結果には買い目の確定オッズが入っていません（この見方より前に実行した結果です。実行し直すと出せます）。"}});
inline constexpr std::string_view COMPOSITION_SECTION_HEADING = "母集団の構成";
inline constexpr std::string_view COMPOSITION_SECTION_NOTE = "検証したレースがどんな顔ぶれだったかの内訳です。成績（回収率）ではありません。円の中央の数がその内訳の分母で、上の「多軸」の各カードの数（買い目が決着したレースの数）とは別の数です。";
inline constexpr std::string_view COMPOSITION_EMPTY_TEXT = "対象レースが0件です。";
inline constexpr std::string_view COMPOSITION_EMPTY_BETS_TEXT = "決着した買い目が0点です。";
// Two different denominators: races in the population and settled bets. A breakdown has to name
// its own, because the same percentage means something else under the other.
inline constexpr auto COMPOSITION_BASIS_TEXT = labels({
    {"population", "母集団のレース"}, {"bet_points", "買い目（決着したもの）"}});
inline constexpr auto COMPOSITION_UNIT_LABEL = labels({{"population", "レース"}, {"bet_points", "買い目"}});
// Assembled from ready texts. For "population" and a total of 1,200 made with COMPOSITION_N_FMT it
// reads "分母＝母集団のレース 1,200件".
inline constexpr std::string_view COMPOSITION_BASIS_FMT = "分母＝{basis_text} {total_text}";
inline constexpr std::string_view COMPOSITION_N_FMT = "{n}件";
inline constexpr std::string_view COMPOSITION_LEGEND_FMT = "{label} {n_text}（{share_text}）";
// The popularity label says in its brackets that it counts bets. The other four carry no such
// remark, so the unit has to stay in this label if it is reworded.
inline constexpr auto COMPOSITION_AXIS_LABEL = labels({
    {"class", "クラス別"}, {"track", "芝・ダート・障害別"}, {"baba", "馬場状態別"},
    {"distance", "距離帯別"}, {"ninki", "人気帯別（確定人気・買い目）"}});
inline constexpr auto COMPOSITION_COLUMNS = labels({{"label", "内訳"}, {"n", "件数"}, {"share", "構成比"}});
inline constexpr std::string_view COMPOSITION_DETAILS_LABEL = "詳しい数字";
inline constexpr std::string_view CROSS_DISTANCE_LABEL = "距離帯";
inline constexpr std::string_view CROSS_V_LABEL = "縦軸";
inline constexpr std::string_view CROSS_H_LABEL = "横軸";
inline constexpr std::string_view CROSS_VALUE_UNIT_NOTE = "（単位：%）";
inline constexpr std::string_view CROSS_COUNT_NOTE = "この組では、同じレースが複数のマス目に数えられます（マス目の「レース数」はのべの数え方です）";
// "miss" is listed with an empty text so that a losing bet leaves its cell blank. Removing the
// entry would turn that ordinary case into a KeyError from at().
inline constexpr auto DETAIL_SETTLE_LABEL = labels({{"hit", "的中"}, {"miss", ""}, {"refunded", "返還"}});
// "eqpay_clamped", "odds_null" and "stale_odds" contain {v} and have to pass through fill() before
// display; the others are complete sentences. The value depends on the flag: 15 for "stale_odds"
// gives "15 分前のオッズを使った", while "odds_null" reads best with a phrase from the status table below.
inline constexpr auto DETAIL_FLAG_LABEL = labels({
    {"eqpay_clamped", "払戻をそろえきれなかった買い目 {v} 点"},
    {"eqpay_not_leveled", "払戻がそろっていない"},
    {"eqpay_degenerate", "1 点あたり 1 単位で配った"},
    {"odds_null", "オッズを引けなかった（{v}）"},
    {"stale_odds", "{v} 分前のオッズを使った"},
    {"optimistic_final_odds", "確定オッズで代用した"},
    {"wide_no_ts", "ワイドの時系列オッズが無かった"},
    {"ts_not_materialized", "時系列オッズを作っていない"}});
// Phrases short enough to stand inside the brackets of "odds_null" above: "no_vote" gives
// "オッズを引けなかった（票が無かった）".
inline constexpr auto DETAIL_ODDS_NULL_STATUS_LABEL = labels({
    {"cancel_post", "発売後に取り消された"}, {"cancel_pre", "発売前に取り消された"},
    {"no_vote", "票が無かった"}, {"cap", "オッズが上限に張り付いていた"}, {"none", "板の行が無かった"}});
// The leading # is part of the text and marks the line as a remark, setting it apart from the
// column names and data of the CSV.
inline constexpr std::string_view CSV_REDIST_NOTICE = "# 本CSVはJV-Data由来の加工物です。再配布・公開・第三者への提供はできません（利用者本人の検証用途に限ります）。";
inline constexpr std::string_view CSV_FILE_EXISTS_NOTE = "同じ名前のファイルがすでにあります。別の名前を付けるか、保存の画面で「置き換える」を選んでください。";
inline constexpr std::string_view CSV_SELF_VOTE_LABEL = "自己投票（比率・プール規模）";
inline constexpr auto CSV_SUMMARY_ROW_LABEL = labels({
    {"mode", "資金配分の方式"}, {"layer", "適用した層"}, {"n_miss", "外れた買い目"},
    {"n_races_with_decided", "勝負がついたレース数"}, {"sum_stake_refunded", "返還になった投入の合計"}});

// --- Rule editor -----------------------------------------------------------
inline constexpr std::string_view SCORE_MISSING_AS_ZERO_NOTE = "欠損を0点にすると、欠損の多い馬が選抜に残ることがあります";
inline constexpr std::string_view SCORE_ZSCORE_FLIP_NOTE = "小さいほど良い項目のため、符号を反転して標準化します（偏差値50より上＝良い）";
inline constexpr std::string_view SCORE_PRESET_PENDING_NOTE = "この項目のデータから、5段階の目安の区切りを計算しています…（そのまま編集も保存もできます）";
inline constexpr std::string_view SCORE_LEVEL_TAG = "中級者向け";
inline constexpr std::string_view SCORE_LEVEL_NOTE = "慣れてきたら使います（使わなくてもルールは作れます）";
inline constexpr auto RANK_DIRECTION_LABEL = labels({
    {"larger_better", "大きい順"}, {"smaller_better", "小さい順"}});
inline constexpr std::string_view RANK_SCOPE_SAME_VALUE_NOTE = "この項目はレース全体で同じ値です（レース内の並びが付かず、全馬が同点の扱いになります）";
inline constexpr std::string_view RANK_PREV_MISSING_NOTE = "この項目は前走（や過去走）のデータから作ります（前走が無い馬＝新馬戦の全馬などは順位が付かず、そのレースは見送りになります）";
inline constexpr std::string_view REMAIN_LABEL = "残り";
inline constexpr std::string_view REMAIN_COMPUTING = "計算中…";
inline constexpr std::string_view REMAIN_PERIOD_NOTE = "この数は保存されているデータ全体で数えています（実際に使う期間は「開催日」で決まります。開始日と終了日を含みます。前走の成績を使う条件があるときは、先頭の12か月ぶんも対象から外れます）";
// Built from the bet-type table, keeping the types flagged end_to_end in table order. A newly
// flagged type gets its label here without an edit in this header. The lambda runs at compile
// time, so nothing is computed when the program starts.
inline constexpr auto BET_TYPE_LABEL = [] {
  // The size has to be a constant before the table type can be named, so the list is walked once
  // to count and once to fill. With flags true, false, true, n is 2.
  constexpr std::size_t n = static_cast<std::size_t>(std::count_if(
      jvlink::BET_TYPE_TABLE.begin(), jvlink::BET_TYPE_TABLE.end(), [](const auto& b) { return b.end_to_end; }));
  LabelTable<n> table{};
  // Next free slot, moved on only when an entry is taken. In the same example it goes from 0 to 1
  // to 2 and ends equal to n.
  std::size_t at = 0;
  for (const jvlink::BetType& b : jvlink::BET_TYPE_TABLE) {
    // This test has to match the one used for counting. A wider test would write past the array,
    // and a narrower one would leave blank labels at the end.
    if (b.end_to_end) table.items[at++] = {b.name, b.label};
  }
  return table;
}();
// The codes are lower case, whereas text_form() writes booleans as "True" and "False". Its result
// therefore can't be used as a key here; at() would throw.
inline constexpr auto BOOL_VALUE_LABELS = labels({{"true", "はい"}, {"false", "いいえ"}});
// Names all three modes, including "equal". The choice, hint and amount tables below leave "equal"
// out, so a rule holding that mode has a name here but no entry in them.
inline constexpr auto ALLOC_MODE_LABEL = labels({
    {"equal", "均等（1レース投入額Bを按分）"},
    {"equal_payout", "均等払戻（確定オッズ按分）"},
    {"fixed_amount", "固定点数（1点あたり固定額）"}});
inline constexpr auto ALLOC_DIRECTION_LABEL = labels({
    {"inverse", "均等払戻（オッズ按分）"}, {"proportional", "オッズ比例（人気薄厚め）"}});
// The two modes offered for selection, worded for the user. ALLOC_CHOICE_HINT and
// ALLOC_AMOUNT_LABEL have the same two codes, so a mode added here needs an entry in both.
inline constexpr auto ALLOC_CHOICE_LABEL = labels({
    {"equal_payout", "オッズに応じて資金配分"}, {"fixed_amount", "オッズにかかわらず購入額一定"}});
// The figures in the first hint have to stay consistent: 2 × 1,000, 5 × 400 and 10 × 200 each come
// to 2,000 yen, which is the equal payout being explained.
inline constexpr auto ALLOC_CHOICE_HINT = labels({
    {"equal_payout", "2倍1,000円・5倍400円・10倍200円のように払戻が揃う配分"},
    {"fixed_amount", "どの買い目も同じ金額で買う"}});
inline constexpr auto ALLOC_AMOUNT_LABEL = labels({
    {"equal_payout", "設定払戻額"}, {"fixed_amount", "1点あたりの購入額"}});
inline constexpr std::string_view ALLOC_PAYOUT_RANGE_ODDS_NOTE = "複勝・ワイドは範囲オッズの最低側で払戻を揃えます（実際の払戻は上振れることがあります）";
inline constexpr std::string_view ALLOC_MATCH_WARNING = "実際の買い方が違うと、この成績にはなりません。";
inline constexpr std::string_view INDEX_REGISTRY_HEADING = "登録した指数";
inline constexpr std::string_view INDEX_REGISTRY_ADD_BUTTON = "追加";
inline constexpr std::string_view INDEX_REGISTRY_REMOVE_BUTTON = "削除";
// States the limit through {max} and not in the words, so the sentence follows whatever limit the
// caller enforces.
inline constexpr std::string_view INDEX_REGISTRY_LIMIT_FMT = "登録できるのは{max}個までです（いま{n}個）";
inline constexpr std::string_view INDEX_REGISTRY_NAME_LABEL_FMT = "外部指数（予想ファクター）名称";
inline constexpr std::string_view INDEX_COLUMN_LABEL_FMT = "(外部指数){name}";
inline constexpr std::string_view INDEX_REGISTRY_DIRECTION_LABEL = "並べ替えの向き";
inline constexpr std::string_view INDEX_REGISTRY_REGISTERED_AT_LABEL = "登録日";
inline constexpr std::string_view INDEX_DIRECTION_MISSING_FMT = "指数の向きが登録されていません（名称＝{name}）＝削除して登録し直してください";
inline constexpr std::string_view SETTINGS_UNREADABLE_FMT = "設定ファイルを読めないので保存を見送りました（{path}）＝ファイルを直すか、いったん別の場所へ移してから開き直してください";
inline constexpr std::string_view RULE_DELETE_BUTTON = "削除…";
inline constexpr std::string_view RULE_DELETE_SCOPE_NOTE = "削除できるのは保存済みルールだけです（保存済み成績は削除できません）。";
inline constexpr std::string_view RULE_DELETE_CONFIRM_TITLE = "このルールを削除します";
namespace detail {
// Split just before the quoted word so that NOT_RECORDED can be joined in between the brackets. It
// holds the placeholders {name}, {hash16} and {trials}; the tail has none.
inline constexpr std::string_view DELETE_BODY_HEAD =
    "{name}（rule_hash {hash16}・検証実行の累計回数 {trials}）を削除します。\n"
    "\n"
    "この操作は元に戻せません。\n"
    "\n"
    "保存済みの成績は削除されません。ただし、その成績の画面でこのルールに由来する表示（検証実行の累計回数・券種）は「";
inline constexpr std::string_view DELETE_BODY_TAIL = "」になります。";
}  // namespace detail
inline constexpr std::string_view RULE_DELETE_CONFIRM_BODY_FMT =
    join_v<detail::DELETE_BODY_HEAD, NOT_RECORDED, detail::DELETE_BODY_TAIL>;
inline constexpr std::string_view RULE_DELETE_OUTSIDE_NOTE = "保存済みルールの置き場にあるルールのファイル以外は削除できません。";
inline constexpr std::string_view RULE_DELETE_MISSING_NOTE = "このルールのファイルが見つかりません（すでに削除されています）。";
inline constexpr std::string_view RULE_DELETE_FAILED_FMT = "このルールを削除できませんでした（{name}）。";
inline constexpr std::string_view RULE_SAVE_BUTTON = "現在のルール条件を保存";
inline constexpr std::string_view RULE_SAVE_CLEAN_NOTE = "保存済みです（変更はありません）";
inline constexpr std::string_view RULE_SAVE_EMPTY_NOTE = "まだ条件を入力していません";
inline constexpr std::string_view RULE_SAVE_DONE_TEXT = "保存しました";
inline constexpr std::string_view RULE_SAVE_RESULT_RULE_MISSING_NOTE = "この成績のルールは手元にありません（削除されたか、読めません。編集中のルールとは別のものです）";
// Spells out what each answer does, because overwriting cannot be undone. RULE_SAVE_OVERWRITE is
// worded to match it, so the verbs in the question and on the buttons should change together.
inline constexpr std::string_view RULE_SAVE_CHOICE_BODY =
    "保存済みのルールに、保存していない変更があります。\n"
    "いまのルールを上書きしますか？（前の内容は残りません）\n"
    "前の内容も残すには「名前を付けて保存」を選んでください（別のルールになります）。";
inline constexpr std::string_view RULE_SAVE_OVERWRITE = "上書き";
inline constexpr std::string_view RULE_SAVE_CANCEL = "やめる";
inline constexpr std::string_view RULE_NAME_LABEL = "ルール名";
inline constexpr std::string_view ENTRY_OPEN_BUTTON = "作成済みルールを開く";
inline constexpr std::string_view ENTRY_NEW_BUTTON = "新規ルールを作る";
inline constexpr std::string_view ENTRY_VERIFIED_MARK = "検証済み";
inline constexpr std::string_view ENTRY_SWITCH_CONFIRM = "編集中のルールに保存していない変更があります。別のルールに切り替えると、その変更は失われます。切り替えますか？";
inline constexpr std::string_view ENTRY_NO_RULES = "作成済みルールはまだありません（保存すると、ここに出ます）";
inline constexpr std::string_view RESULT_OPEN_DISCARD_CONFIRM = "編集中のルールに保存していない変更があります。この成績のルールに開き替えると、その変更は失われます。開き替えますか？";

// --- Run -------------------------------------------------------------------
inline constexpr std::string_view RUN_DATE_REQUIRED_TEXT = "開催日の開始と終了を入力してください（レース条件の「開催日」の欄です）";
// One text for several causes: more than one date condition, a date inside an "or" frame or a
// nested group, and a date not given as a start and end pair. RUN_DATE_REQUIRED_TEXT is for dates
// that have not been entered.
inline constexpr std::string_view RUN_DATE_NOT_SINGLE_TEXT = "開催日は開始と終了の1組だけで指定してください（開催日の条件が2つ以上あるとき・「または」の枠の中にあるとき・入れ子の中にあるとき・開始と終了の組で指定していないときは、レース条件の「開催日」を1組にまとめ直してください）";
inline constexpr std::string_view RUN_MASTER_MISSING_TEXT = "検証に使う収録データベースがまだありません（ホーム画面の「はじめの準備」で作成してください）";
inline constexpr std::string_view TS_OFF_ODDS_FIXED = "確定オッズ";
inline constexpr std::string_view TS_OFF_RUN_NOTE = "確定オッズで計算します（購入時点のオッズは使いません）";
inline constexpr std::string_view TS_OFF_DISCLOSURE = "確定オッズで計算しています（購入時点のオッズではありません）。";
inline constexpr std::string_view SIM_PERIOD_PLEDGE = "シミュレーション期間の成績を見ながらルールを調整すると、除外の意味が失われます";
inline constexpr std::string_view SIM_PERIOD_RULE_NOTE = "この選択はルールの一部として保存されます";
inline constexpr std::string_view LABEL_ANALYSIS_PERIOD = "分析期間";
inline constexpr std::string_view LABEL_SIM_PERIOD = "シミュレーション期間";
// The months and the number of races removed are both filled in, so the sentence stays true if the
// length of the warm-up changes.
inline constexpr std::string_view POPULATION_WARMUP_NOTE_FMT = "先頭{months}か月（{n}レース）は前走をそろえるために除いています";

// --- Settings and guide ----------------------------------------------------
inline constexpr std::string_view TRAINING_PARAMS_HEADING = "調教の候補条件";
inline constexpr std::string_view TRAINING_PARAMS_HANRO_LABEL = "坂路";
inline constexpr std::string_view TRAINING_PARAMS_WOOD_LABEL = "ウッド";
// Keyed by table name and built from the two labels above, so the settings screen and anything
// that looks up a table's name use the same words.
inline constexpr auto TRAINING_TABLE_LABELS = labels({
    {"training_hanro", TRAINING_PARAMS_HANRO_LABEL}, {"training_wood", TRAINING_PARAMS_WOOD_LABEL}});
inline constexpr std::string_view TRAINING_PARAMS_DAYS_LABEL = "何日以内";
inline constexpr std::string_view TRAINING_PARAMS_SEC_LABEL = "ラスト1Fが何秒以内";
inline constexpr std::string_view TRAINING_PARAMS_SAVE_BUTTON = "保存";
inline constexpr std::string_view TRAINING_PARAMS_RESET_BUTTON = "既定に戻す";
inline constexpr std::string_view TRAINING_PARAMS_SAVED_NOTE = "保存しました（次に実行するぶんから使われます）";
// The defaults of 5 days and 13.5 seconds are written out as words and have to be changed here
// whenever the real defaults change. The text also warns that resetting alone stores nothing.
inline constexpr std::string_view TRAINING_PARAMS_RESET_NOTE = "既定（5日・13.5秒）に戻しました。［保存］を押すまで保存されません";
inline constexpr std::string_view TRAINING_PARAMS_DAYS_ERROR_FMT = "{name}の「何日以内」は1〜30の整数で入れてください";
// Separate from the range message because a value can break one rule and keep the other: 13.55 is
// within 0.1〜30.0 but not on a 0.1 step, while 30.5 is on a step but out of range.
inline constexpr std::string_view TRAINING_PARAMS_SEC_STEP_ERROR_FMT = "{name}の「ラスト1Fが何秒以内」は0.1秒きざみで入れてください";
inline constexpr std::string_view TRAINING_PARAMS_SEC_RANGE_ERROR_FMT = "{name}の「ラスト1Fが何秒以内」は0.1〜30.0で入れてください";
// Four placeholders, a day limit and a time limit for each course. FmtValue accepts no
// floating-point number, so the seconds have to be passed as text such as "13.5", and a plain
// double does not compile.
inline constexpr std::string_view TRAINING_PARAMS_NOTE_FMT = "レース日の前日から{hanro_days}日以内の調教のうち、ラスト1Fが{hanro_sec}秒以内のものを候補にして、その中でいちばん速い1本を坂路の「最終追い切り」として使います（ウッドは{wood_days}日以内・{wood_sec}秒以内）。この値を変えると、保存済みのルールの調教列の値もさかのぼって変わります。どの値で走ったかは成績の素性に残ります。変えたあとの残数と得点の目安は次に開いたときから、当日の買い目は次に［最新開催データを取得］したときから新しい値で出ます。";
inline constexpr std::string_view PRIVACY_LOCAL_NOTE = "お客様のデータがPCの外に送られることはありません（外部とやり取りするのは、JRA-VANからのデータ取得と、ボタンで開くWebページだけです）。詳しくは使い方マニュアルの「0.4 データはPCの外に出ません」をご覧ください。";
struct GuideStep {
  // The code that identifies the step, while the other four fields are text for the user. It stays
  // the same when the wording changes.
  std::string_view name;
  std::string_view title;
  std::string_view body;
  std::string_view todo;  // what to press or type; empty when `next` is given
  std::string_view next;  // label of the button that goes on; empty when `todo` is given
};
namespace detail {
// The words around a quoted button or slider label. Joined with the constant that the screen
// itself shows, they keep the instruction and the control from drifting apart.
inline constexpr std::string_view PRESS_HEAD = "［";
inline constexpr std::string_view PRESS_TAIL = "］を押してください";
inline constexpr std::string_view MOVE_HEAD = "「";
inline constexpr std::string_view MOVE_TAIL = "」のつまみを動かして、残す範囲を選んでください";
}  // namespace detail
inline constexpr std::array<GuideStep, 22> GUIDE_STEPS{{
    {"intro", "操作ガイド", "ルールを組んで検証するまでの流れを、実際の画面で順に案内します。", "", "始める"},
    {"home-build", "収録データベースを作る",
     "検証には収録データベースが必要です。ホーム画面の「はじめの準備」で作成してください。",
     "「はじめの準備」の手順どおりに取り込みを始めてください", ""},
    {"s1-open", "①レース条件を開く", "ルールは、対象にするレースの条件（①）から組み立てます。",
     "「シミュレーション条件」の①を開いてください", ""},
    {"s1-date", "開催日を入れる", "検証に使う期間を、開催日の開始と終了で入れます。",
     "開催日の開始と終了を入力してください", ""},
    {"s2-open", "②馬の条件を開く", "次に、買う馬を絞り込む条件（②）を決めます。", "②を開いてください", ""},
    {"s2-add", "条件を足す", "馬を絞り込む条件の行を1つ足します。", "条件の行を1つ足してください", ""},
    {"s2-col", "項目を選ぶ", "条件に使う項目を選びます。", "項目の欄で「{label}」を選んでください", ""},
    {"s2-fs-open", "値ごとの成績を見る", "選んだ項目の値ごとに、過去の成績を確かめられます。",
     join_v<detail::PRESS_HEAD, FS_OPEN_BUTTON, detail::PRESS_TAIL>, ""},
    {"s2-fs-wait", "集計を待つ", "値ごとの成績を数えています。", "表が出るまでお待ちください", ""},
    {"s2-fs-pick", "残す範囲を選ぶ", "グラフを見ながら、残したい値の範囲を選びます。",
     join_v<detail::MOVE_HEAD, FS_UPPER_LABEL, detail::MOVE_TAIL>, ""},
    {"s2-fs-apply", "条件に反映する", "選んだ範囲を、作成中のルールの条件の行に書き込みます。",
     join_v<detail::PRESS_HEAD, FS_APPLY, detail::PRESS_TAIL>, ""},
    {"s2-fs-close", "成績の画面を閉じる", "条件の行に範囲が入りました。", "値ごとの成績の画面を閉じてください", ""},
    {"s2-fs-hand", "値を手で直す", "条件の値は、欄に直接入れて直すこともできます。",
     "条件の行の値を確かめてください", ""},
    {"s2-range", "範囲を確かめる", "条件の行の範囲が、残したい範囲になっているかを確かめます。",
     "条件の行の下限と上限を確かめてください", ""},
    {"s4-open", "買い方を開く", "最後に、券種と買い目の組み方、資金配分を決めます。", "買い方の段を開いてください", ""},
    {"s4-bet", "券種を選ぶ", "買う券種を選びます。", "券種で「{label}」を選んでください", ""},
    {"s4-box", "組み方と金額を決める", "買い目の組み方と、1点あたりの金額を決めます。", "", "次へ"},
    {"run-flow", "流れを確かめる", "組んだルールで、各段にレースがどれだけ残るかを確かめます。",
     "検証の流れの画面を開いてください", ""},
    {"run-exec", "検証を実行する", "ルールを過去のレースに当てて、成績を計算します。", "検証を実行してください", ""},
    {"run-wait", "検証を待つ", "検証を実行しています。", "終わるまでお待ちください", ""},
    {"run-refused", "検証を始められませんでした",
     "表示された理由を読んでルールを直してから、もう一度実行してください。", "", "ガイドを終わる"},
    {"results", "成績を見る", "検証の成績が出ました。回収率と信頼区間を確かめてください。", "", "ガイドを終わる"}}};
// Small words around the steps. "progress_fmt" is the single entry with placeholders: i=3 and n=22
// give "3 / 22". The two marks tell a step that asks for an action from one that just waits.
inline constexpr auto GUIDE_WORDS = labels({
    {"badge", "ガイド"}, {"later", "あとで"}, {"quit", "ガイドをやめる"},
    {"waiting", "（画面の準備を待っています）"}, {"progress_fmt", "{i} / {n}"},
    {"mark_do", "▶"}, {"mark_wait", "…"}});
inline constexpr std::string_view GUIDE_AGAIN_BUTTON = "操作ガイドをもう一度見る";

// --- Crash -----------------------------------------------------------------
inline constexpr std::string_view CRASH_LOG_NAME = "crash.log";
// Opens each crash-log record, so the records in the file can be told apart by eye.
inline constexpr std::string_view CRASH_LOG_SEP = "================================================================";
// Stands in for the time when crash_log_text() is given none, so that the time and route line
// keeps its shape.
inline constexpr std::string_view CRASH_TIME_UNKNOWN = "時刻不明";
inline constexpr std::string_view CRASH_DIALOG_TITLE = "予期しないエラー";
inline constexpr std::string_view CRASH_OUTCOME_EXIT = "このあとアプリは終了します（お手数ですが再起動してください）。";
// Worded so that it can take the place of the path in the crash dialog, which then says where
// writing failed and does not point to a file that isn't there.
inline constexpr std::string_view CRASH_LOG_UNWRITABLE_FMT = "書き込めませんでした（{path}）";
namespace detail {
// Together with the tail this needs {path}, {outcome}, {etype} and {emsg}. The text stops inside
// an open bracket, where the support address is joined in.
inline constexpr std::string_view CRASH_DIALOG_HEAD =
    "予期しないエラーが発生しました。ご迷惑をおかけします。\n"
    "\n"
    "エラーの記録: {path}\n"
    "\n"
    "{outcome}\n"
    "お手数ですが、上のファイルを添えて、公式サイトのお問い合わせフォーム（";
inline constexpr std::string_view CRASH_DIALOG_TAIL = "）からお知らせください。\n（技術情報: {etype}: {emsg}）";
}  // namespace detail
// The address is part of the format at compile time, so the dialog needs no look-up while the
// program is failing. Like the other joined parts, it has to be free of braces.
inline constexpr std::string_view CRASH_DIALOG_FMT =
    join_v<detail::CRASH_DIALOG_HEAD, TRV_SUPPORT_URL, detail::CRASH_DIALOG_TAIL>;

// --- Mask ------------------------------------------------------------------
// Shown wherever a value cannot be given.
inline constexpr std::string_view DASH = "—";
// Has the same length whatever it replaces, so the size of a hidden amount or name cannot be read
// from it.
inline constexpr std::string_view MASK_TEXT = "＊＊＊";
// Names of the kinds of value that are subject to masking. They are names only: mask_values()
// works on the actual values passed to it, so the caller has to map each name to its value.
inline constexpr std::array<std::string_view, 8> MASK_TARGETS{
    "amount", "rate", "interval", "period", "rule_name", "rule_hash", "equity_axis", "db_identity"};

// --- Functions --------------------------------------------------------------

// The text form of a value shown on screen: a text as it is, an integer in
// decimal, a float as its shortest repr, true/false as "True"/"False", null as
// the empty text, an array or object as its canonical JSON.
std::string text_form(const common::json& value);
// The same rules for the JSON type that keeps its keys in order, so a caller holding one needs no
// conversion first.
std::string text_form(const common::ordered_json& value);

// How a code value is shown: the name alone when it is given and not empty,
// else the code itself as text. The stored value stays the code.
std::string code_label(const common::json& code, std::optional<std::string_view> name = std::nullopt);

// Decimal digits in groups of three joined by "," ("-1,200").
std::string grouped(std::int64_t value);

// MASK_TEXT, whatever the value (the argument only marks where the mask applies).
std::string_view mask_text(const common::json& value = nullptr);

// Hides, inside one composed line, every occurrence of each given value's
// displayed form (null and empty values skipped, longest first) by MASK_TEXT.
std::string mask_values(std::string_view text, const std::vector<common::json>& values);

// The text of one crash-log record: the separator line, the time and route
// line, the version line (left out when the version is absent or empty), the
// incident text and one more line break. An absent time gives CRASH_TIME_UNKNOWN.
std::string crash_log_text(std::string_view kind, std::string_view exc_text,
                           std::optional<std::string_view> when,
                           std::optional<std::string_view> version);

// A value put into a format string: a text or a whole number.
class FmtValue {
 public:
  // Copies the characters, so the value stays usable after the source text is gone. The
  // constructors are left implicit so that a call can list plain pairs, as in {{"m", 2}, {"s",
  // 5}}.
  FmtValue(std::string_view text) : value_(std::string(text)) {}
  // Needed beside the string_view form: turning a std::string into a view and then into FmtValue
  // would be two user-defined conversions, and the language allows just one implicitly.
  FmtValue(const std::string& text) : value_(text) {}
  // Lets a string literal be given directly, for the same reason as above. The pointer must not be
  // null, since std::string reads up to the terminating zero.
  FmtValue(const char* text) : value_(std::string(text)) {}
  // Takes whole-number types but not bool or char, which would otherwise show as 1 or as a
  // character's number. A literal 0 matches this form exactly and so is a number, not a null text
  // pointer. Widening to 64 bits keeps signed values; an unsigned value above the signed maximum
  // would turn negative.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  FmtValue(I number) : value_(static_cast<std::int64_t>(number)) {}

  // Read access for the formatter, which has to know which kind it holds: a number can take a "d"
  // spec, a text cannot.
  const std::variant<std::string, std::int64_t>& value() const { return value_; }

 private:
  // The number is kept as a number and not turned into digits at once, because the padding is
  // known only when the placeholder is read: 5 becomes "5" for {s} and "05" for {s:02d}.
  std::variant<std::string, std::int64_t> value_;
};

// One name and its value. The names, not the order of the arguments, decide which placeholder is
// filled, so a reworded text may move its placeholders without a change in the callers.
struct FmtArg {
  // A view, unlike the value beside it, which owns its text. A name built at run time has to stay
  // alive until fill() returns; a literal always does.
  std::string_view name;
  FmtValue value;
};

// Fills the named placeholders of a format string: "{name}" takes the value's
// text; "{name:02d}" (or any "{name:[0]<width>d}") writes a whole number at
// least <width> characters wide, zero-padded with the 0; "{{" and "}}" are
// literal braces. A placeholder without a value raises common::KeyError, a
// malformed format or a "d" spec given a text raises common::ValueError.
std::string fill(std::string_view fmt, std::initializer_list<FmtArg> args);
// For arguments gathered at run time, when their number is not known where the call is written.
// The placeholder rules are those of the braced-list form above.
std::string fill(std::string_view fmt, const std::vector<FmtArg>& args);

}  // namespace trv::screens::wording

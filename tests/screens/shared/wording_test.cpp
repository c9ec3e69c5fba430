// Display words: every text the product wording document gives matches our
// constants (through the committed ref/wording_expected.json), the derived
// entries follow their parts, and the pure functions and the formatter.

#include "screens/shared/wording.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <variant>

#include "screens/shared/app_settings.hpp"
#include "screens/shared/crash.hpp"
#include "screens/shared/version.hpp"

namespace w = trv::screens::wording;
namespace crash = trv::screens::crash;
namespace settings = trv::screens::app_settings;
using trv::common::json;

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;
using Items = std::vector<std::string>;
using Value = std::variant<std::string, Labels, Items, double>;

template <class Table>
Labels labels_of(const Table& table) {
  Labels out;
  for (const w::Label& l : table) out.emplace_back(std::string(l.code), std::string(l.text));
  return out;
}

template <class Array>
Items items_of(const Array& array) {
  return Items(array.begin(), array.end());
}

// Every constant of the modules the document fixes, by name.
const std::map<std::string, Value>& registry() {
  static const std::map<std::string, Value> table = [] {
    std::map<std::string, Value> m;
#define W_TEXT(n) m[#n] = std::string(w::n);
#define W_LABELS(n) m[#n] = labels_of(w::n);
#define W_LIST(n) m[#n] = items_of(w::n);
#include "tests/screens/shared/ref/wording_names.inc"
#undef W_TEXT
#undef W_LABELS
#undef W_LIST
#define C_TEXT(n) m[#n] = std::string(crash::n);
#define D_TEXT(n) m[#n] = std::string(trv::screens::workdir::n);
    D_TEXT(ENV_WORKDIR) C_TEXT(ENV_NO_DIALOG) D_TEXT(VENDOR_DIRNAME) D_TEXT(PROBE_NAME) D_TEXT(PROBE_TEXT)
    C_TEXT(KIND_EXCEPTHOOK) D_TEXT(STAGE_ENV) D_TEXT(STAGE_LOCALAPPDATA) D_TEXT(STAGE_TEMP) D_TEXT(STAGE_UNWRITABLE)
#undef C_TEXT
#undef D_TEXT
    m["MB_ICONERROR"] = static_cast<double>(crash::MB_ICONERROR);
    m["EXIT_CODE"] = static_cast<double>(crash::EXIT_CODE);
#define S_TEXT(n) m[#n] = std::string(settings::n);
    S_TEXT(SETTINGS_FILE_NAME) S_TEXT(INDEX_REGISTRY_KEY) S_TEXT(LAST_SAVE_DIR_KEY) S_TEXT(TRAINING_PARAMS_KEY)
    S_TEXT(GUIDE_KEY) S_TEXT(ENV_NO_GUIDE) S_TEXT(SETTINGS_UNWRITABLE) S_TEXT(SETTINGS_UNWRITABLE_FMT)
    S_TEXT(INDEX_MISSING) S_TEXT(INDEX_MISSING_FMT)
#undef S_TEXT
    m["INDEX_ROW_KEYS"] = items_of(settings::INDEX_ROW_KEYS);
    m["GUIDE_STATES"] = items_of(settings::GUIDE_STATES);
    m["INDEX_REGISTRY_MAX"] = static_cast<double>(settings::INDEX_REGISTRY_MAX);
    m["REPLACE_RETRY_MAX"] = static_cast<double>(settings::REPLACE_RETRY_MAX);
    m["REPLACE_RETRY_WAIT_S"] = settings::REPLACE_RETRY_WAIT_MS / 1000.0;
    return m;
  }();
  return table;
}

json expected_entries() {
  std::ifstream in(std::string(TRV_SOURCE_DIR) + "/tests/screens/shared/ref/wording_expected.json", std::ios::binary);
  return json::parse(in)["entries"];
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

}  // namespace

TEST(Wording, EveryTextOfTheDocumentMatchesItsConstant) {
  const json entries = expected_entries();
  ASSERT_GT(entries.size(), 350u);
  int checked = 0;
  for (const json& e : entries) {
    const std::string module = e["module"];
    if (module == "builder_core") continue;  // checked with the shared screen functions
    const std::string kind = e["kind"];
    if (kind == "dialog" || kind == "record") continue;  // below
    const std::string name = e["name"];
    if (kind == "fragments" && name.find(' ') != std::string::npos) continue;  // a message built in code
    const auto it = registry().find(name);
    ASSERT_NE(it, registry().end()) << "no constant named " << name;
    const Value& v = it->second;
    if (kind == "text") {
      ASSERT_TRUE(std::holds_alternative<std::string>(v)) << name;
      EXPECT_EQ(std::get<std::string>(v), e["text"].get<std::string>()) << name;
    } else if (kind == "labels") {
      ASSERT_TRUE(std::holds_alternative<Labels>(v)) << name;
      Labels want;
      for (const json& pair : e["labels"]) want.emplace_back(pair[0], pair[1]);
      EXPECT_EQ(std::get<Labels>(v), want) << name;
    } else if (kind == "list") {
      ASSERT_TRUE(std::holds_alternative<Items>(v)) << name;
      EXPECT_EQ(std::get<Items>(v), e["items"].get<Items>()) << name;
    } else if (kind == "number") {
      ASSERT_TRUE(std::holds_alternative<double>(v)) << name;
      EXPECT_DOUBLE_EQ(std::get<double>(v), std::stod(e["value"].get<std::string>())) << name;
    } else if (kind == "fragments") {
      ASSERT_TRUE(std::holds_alternative<std::string>(v)) << name;
      const std::string& text = std::get<std::string>(v);
      std::size_t at = 0;
      for (const json& part : e["parts"]) {
        const std::size_t found = text.find(part.get<std::string>(), at);
        ASSERT_NE(found, std::string::npos) << name << " lacks, in order: " << part;
        at = found + part.get<std::string>().size();
      }
    } else {
      ADD_FAILURE() << "unknown entry kind " << kind;
    }
    ++checked;
  }
  EXPECT_GT(checked, 350);
}

TEST(Wording, CrashDialogAndRecordFollowTheDocumentLines) {
  std::map<std::string, std::vector<std::string>> dialog, record;
  for (const json& e : expected_entries()) {
    if (e["kind"] == "dialog") dialog[e["line"]] = e["parts"].get<std::vector<std::string>>();
    if (e["kind"] == "record") record[e["line"]] = e["parts"].get<std::vector<std::string>>();
  }
  ASSERT_EQ(dialog.size(), 7u);
  const std::vector<std::string> lines = split_lines(std::string(w::CRASH_DIALOG_FMT));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], dialog["1"].at(0));
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], dialog["3"].at(0));
  EXPECT_EQ(dialog["3"].at(1), w::CRASH_LOG_UNWRITABLE_FMT);
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "{outcome}");
  EXPECT_EQ(dialog["5"].at(0), w::CRASH_OUTCOME_EXIT);
  EXPECT_EQ(lines[5], dialog["6"].at(0) + std::string(w::TRV_SUPPORT_URL) + dialog["6"].at(1));
  EXPECT_EQ(lines[6], dialog["7"].at(0));

  const std::string text = w::crash_log_text("KIND", "TEXT\n", "WHEN", "VER");
  EXPECT_EQ(text, std::string(64, record["1"].at(0)[0]) + "\n" + record["2"].at(0) + "WHEN" + record["2"].at(1) +
                      "KIND" + record["2"].at(2) + "\n" + record["3"].at(0) + "VER\nTEXT\n\n");
}

TEST(Wording, CrashLogTextLeavesOutAnEmptyVersionAndAnAbsentTime) {
  const std::string sep(64, '=');
  EXPECT_EQ(w::crash_log_text("js_api", "Boom\n", std::nullopt, ""),
            sep + "\n[時刻不明] 未捕捉のエラー（経路: js_api）\nBoom\n\n");
  EXPECT_EQ(w::crash_log_text("thread", "x\n", "2024-01-02T03:04:05", std::nullopt),
            sep + "\n[2024-01-02T03:04:05] 未捕捉のエラー（経路: thread）\nx\n\n");
  EXPECT_EQ(w::CRASH_LOG_SEP, sep);
}

TEST(Wording, DerivedEntriesFollowTheirParts) {
  for (std::size_t i = 0; i < w::HOME_SETUP_KIND_BUTTONS.size(); ++i) {
    const auto& setup = w::HOME_SETUP_KIND_BUTTONS.items[i];
    const auto& rebuild = w::HOME_REBUILD_KIND_BUTTONS.items[i];
    EXPECT_EQ(rebuild.code, setup.code);
    EXPECT_EQ(std::string(rebuild.text), std::string(setup.text) + "…");
  }
  EXPECT_EQ(std::string(w::HOME_TRAINING_SUB_NONE), "調教データ " + std::string(w::HOME_TRAINING_NONE));
  EXPECT_EQ(w::FS_REASON.at("void_found"), w::FS_VOID_FOUND);
  EXPECT_EQ(w::TRAINING_TABLE_LABELS.at("training_hanro"), w::TRAINING_PARAMS_HANRO_LABEL);
  EXPECT_EQ(w::TRAINING_TABLE_LABELS.at("training_wood"), w::TRAINING_PARAMS_WOOD_LABEL);
  EXPECT_EQ(std::string(w::HOME_JVLINK_GUIDE_LINES[2]),
            "［" + std::string(w::HOME_JVLINK_SETTINGS_BUTTON) + "］で JV-Link の設定画面を開き、利用キーを入力します。");
  const std::string tail = "\n\n" + std::string(w::HOME_SETUP_JV_CONFLICT_NOTE) + "\n\n" +
                           std::string(w::JV_SOURCE_DIALOG_FORECAST);
  EXPECT_EQ(w::HOME_CONFIRM_TAIL, tail);
  const auto ends_with_tail = [&](std::string_view text) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
  };
  for (const w::Label& l : w::HOME_SETUP_CONFIRM_FMTS) EXPECT_TRUE(l.text.empty() || ends_with_tail(l.text)) << l.code;
  for (const auto& c : w::HOME_REBUILD_CONFIRM_FMTS) {
    EXPECT_TRUE(ends_with_tail(c.normal) && ends_with_tail(c.resume)) << c.kind;
  }
  EXPECT_TRUE(ends_with_tail(w::HOME_REBUILD_CONFIRM_SKIP_FMT));
  EXPECT_TRUE(w::HOME_SOURCE_OFFER_TEXT.ends_with(w::JV_SOURCE_DIALOG_FORECAST));
  EXPECT_TRUE(w::HOME_SETUP_CONFIRM_FMTS.at("training").empty());
  EXPECT_NE(w::CRASH_DIALOG_FMT.find(w::TRV_SUPPORT_URL), std::string_view::npos);

  // The guide: 22 steps in their order, each with either todo or next, and
  // three of them naming the popup's buttons.
  const std::vector<std::string> order{"intro",       "home-build",  "s1-open",    "s1-date",    "s2-open",
                                       "s2-add",      "s2-col",      "s2-fs-open", "s2-fs-wait", "s2-fs-pick",
                                       "s2-fs-apply", "s2-fs-close", "s2-fs-hand", "s2-range",   "s4-open",
                                       "s4-bet",      "s4-box",      "run-flow",   "run-exec",   "run-wait",
                                       "run-refused", "results"};
  ASSERT_EQ(w::GUIDE_STEPS.size(), order.size());
  std::string all_todo;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const w::GuideStep& s = w::GUIDE_STEPS[i];
    EXPECT_EQ(s.name, order[i]);
    EXPECT_FALSE(s.title.empty() || s.body.empty()) << s.name;
    EXPECT_NE(s.todo.empty(), s.next.empty()) << s.name;
    all_todo += std::string(s.todo);
  }
  EXPECT_EQ(w::GUIDE_STEPS[0].next, "始める");
  EXPECT_EQ(w::GUIDE_STEPS[16].next, "次へ");
  EXPECT_EQ(w::GUIDE_STEPS[20].next, "ガイドを終わる");
  EXPECT_EQ(w::GUIDE_STEPS[21].next, "ガイドを終わる");
  EXPECT_NE(w::GUIDE_STEPS[6].todo.find("{label}"), std::string_view::npos);
  EXPECT_NE(w::GUIDE_STEPS[15].todo.find("{label}"), std::string_view::npos);
  for (std::string_view button : {w::FS_OPEN_BUTTON, w::FS_UPPER_LABEL, w::FS_APPLY}) {
    EXPECT_NE(all_todo.find(button), std::string::npos) << button;
  }
  EXPECT_EQ(w::HOME_PROGRESS_PHASE_LABELS.size(), 11u);
}

TEST(Wording, RuleDeleteBodyKeepsNotRecordedInsideItsBrackets) {
  const std::string body = w::fill(w::RULE_DELETE_CONFIRM_BODY_FMT,
                                   {{"name", "逃げ馬"}, {"hash16", "0123456789abcdef"}, {"trials", 3}});
  const std::vector<std::string> lines = split_lines(body);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "逃げ馬（rule_hash 0123456789abcdef・検証実行の累計回数 3）を削除します。");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[3], "");
  EXPECT_TRUE(lines[4].ends_with("「" + std::string(w::NOT_RECORDED) + "」になります。")) << lines[4];
}

TEST(Wording, EveryFormatStringFillsByName) {
  // Each placeholder of every constant text and label is filled with a value
  // of its kind; a malformed format would raise.
  const std::regex placeholder(R"(\{([a-z_0-9]+)(:[0-9]*d)?\})");
  int formats = 0;
  for (const auto& [name, value] : registry()) {
    std::vector<std::string> texts;
    if (const auto* t = std::get_if<std::string>(&value)) texts.push_back(*t);
    if (const auto* l = std::get_if<Labels>(&value)) {
      for (const auto& [code, text] : *l) texts.push_back(text);
    }
    for (const std::string& text : texts) {
      if (text.find('{') == std::string::npos) continue;
      // FmtArg holds a view of its name: the names live in `keys`.
      std::vector<std::string> keys;
      std::vector<bool> numeric;
      for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it) {
        if (std::find(keys.begin(), keys.end(), (*it)[1].str()) != keys.end()) continue;
        keys.push_back((*it)[1]);
        numeric.push_back((*it)[2].matched);
      }
      std::vector<w::FmtArg> named;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        named.push_back({keys[i], numeric[i] ? w::FmtValue(7) : w::FmtValue("v")});
      }
      EXPECT_NO_THROW(w::fill(text, named)) << name;
      EXPECT_EQ(w::fill(text, named).find('{'), std::string::npos) << name;
      ++formats;
    }
  }
  EXPECT_GT(formats, 60);
}

TEST(Wording, FillTableOfCases) {
  struct Case {
    std::string fmt;
    std::vector<w::FmtArg> args;
    std::string want;
  };
  const std::vector<Case> cases{
      {"{m}分{s:02d}秒", {{"m", 3}, {"s", 7}}, "3分07秒"},
      {"{h}時間{m:02d}分", {{"h", 12}, {"m", 45}}, "12時間45分"},
      {"{s:02d}", {{"s", 123}}, "123"},
      {"{s:03d}", {{"s", -5}}, "-05"},
      {"{n:4d}|", {{"n", 42}}, "  42|"},
      {"{{literal}} {x}", {{"x", "値"}}, "{literal} 値"},
      {"{a}{a}", {{"a", "x"}}, "xx"},
      {"no placeholders", {}, "no placeholders"},
      {"（{path}）", {{"path", "C:\\a\\{b}"}}, "（C:\\a\\{b}）"},
  };
  for (const Case& c : cases) EXPECT_EQ(w::fill(c.fmt, c.args), c.want) << c.fmt;
  EXPECT_THROW(w::fill("{missing}", {{"other", 1}}), trv::common::KeyError);
  EXPECT_THROW(w::fill("{s:02d}", {{"s", "text"}}), trv::common::ValueError);
  EXPECT_THROW(w::fill("{x:>5}", {{"x", 1}}), trv::common::ValueError);
  EXPECT_THROW(w::fill("a } b", {}), trv::common::ValueError);
  EXPECT_THROW(w::fill("{open", {}), trv::common::ValueError);
  EXPECT_THROW(w::fill("{}", {}), trv::common::ValueError);
}

TEST(Wording, CodeLabelShowsTheNameElseTheCode) {
  EXPECT_EQ(w::code_label("01", "札幌"), "札幌");
  EXPECT_EQ(w::code_label("01", ""), "01");
  EXPECT_EQ(w::code_label("01"), "01");
  EXPECT_EQ(w::code_label(1), "1");
  EXPECT_EQ(w::code_label(json(nullptr), std::nullopt), "");
}

TEST(Wording, MaskValuesTableOfCases) {
  const std::string M(w::MASK_TEXT);
  struct Case {
    std::string text;
    std::vector<json> values;
    std::string want;
  };
  const std::vector<Case> cases{
      // Longest first: 0.00% is part of 100.00%.
      {"回収率 100.00%（前回 0.00%）・12レース", {"0.00%", "100.00%"}, "回収率 " + M + "（前回 " + M + "）・12レース"},
      {"回収率 100.00%（前回 0.00%）", {"100.00%", "0.00%"}, "回収率 " + M + "（前回 " + M + "）"},
      {"1,200円と1,200円", {"1,200円"}, M + "と" + M},
      {"そのまま 95%", {nullptr, ""}, "そのまま 95%"},
      {"そのまま", {}, "そのまま"},
      {"", {"x"}, ""},
      {"値 5 と 15", {5}, "値 " + M + " と 1" + M},
      {"重複 ab ab", {"ab", "ab"}, "重複 " + M + " " + M},
      {"逃げ馬ルール（rule_hash 0123）", {"逃げ馬ルール", "0123"}, M + "（rule_hash " + M + "）"},
  };
  for (const Case& c : cases) EXPECT_EQ(w::mask_values(c.text, c.values), c.want) << c.text;
  EXPECT_EQ(w::mask_text(json(12345)), M);
}

TEST(Wording, TextFormOfValues) {
  EXPECT_EQ(w::text_form(json("a")), "a");
  EXPECT_EQ(w::text_form(json(-12)), "-12");
  EXPECT_EQ(w::text_form(json(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(w::text_form(json(0.5)), "0.5");
  EXPECT_EQ(w::text_form(json(1.0)), "1.0");
  EXPECT_EQ(w::text_form(json(true)), "True");
  EXPECT_EQ(w::text_form(json(nullptr)), "");
  EXPECT_EQ(w::text_form(json::parse(R"({"b":[1,"x"],"a":null})")), R"({"a":null,"b":[1,"x"]})");
}

TEST(Version, IsTheProductVersion) { EXPECT_EQ(trv::screens::APP_VERSION, "1.0.5"); }

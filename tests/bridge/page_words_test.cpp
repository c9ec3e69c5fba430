// The page's own words come from the host: page_words answers every word
// that each screen and shared piece of the page reads, and the page reads
// no word the host does not give.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bridge/api.hpp"
#include "tests/support/web_sources.hpp"

namespace bridge = trv::bridge;
using trv::common::ordered_json;

namespace {

// The words each screen (and the frame and shared pieces) reads, by group.
struct ScreenWords {
  const char* screen;
  std::map<std::string, std::vector<std::string>> groups;
};

const std::vector<ScreenWords>& screen_words() {
  static const std::vector<ScreenWords> table{
      {"frame", {{"frame", {"nav_label", "nav", "mask"}}}},
      {"home", {{"confirm", {"ok", "cancel"}}}},
      {"editor", {{"confirm", {"ok", "cancel", "yes", "no"}}, {"joiners", {"gap"}}}},
      {"results summary", {{"summary", {"hit_rate_bets", "hit_rate_races", "max_drawdown", "streak", "equity",
                                        "histogram", "bin_width", "histogram_scale", "variants", "honest",
                                        "provenance"}},
                           {"joiners", {"slash", "colon", "paren_open", "paren_close"}}}},
      {"results analysis", {{"joiners", {"colon", "corner"}}}},
      {"results detail", {{"detail", {"all"}}, {"pager", {"label", "prev", "next"}}}},
      {"results flow", {{"joiners", {"list"}}}},
      {"run panel",
       {{"run", {"start", "database", "database_missing", "period", "mode", "stop", "go_on"}},
        {"progress", {"cancel"}},
        {"confirm", {"yes", "no"}},
        {"joiners", {"range", "gap", "paren_open", "paren_close", "slash"}}}},
      {"rules", {{"rules", {"open", "open_result", "show_results", "deleted", "detached"}}, {"confirm", {"yes", "no"}}}},
      {"index", {{"index", {"overwrite", "cancel"}}, {"confirm", {"yes", "no"}}}},
      {"popup", {{"popup", {"close", "minus", "plus", "years"}}, {"joiners", {"gap", "item", "range", "colon"}}}},
      {"settings", {{"joiners", {"range"}}}},
  };
  return table;
}

ordered_json page_words() {
  bridge::Api api;
  const ordered_json answer = api.call("page_words", trv::common::json::object());
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  return answer["words"];
}

bool is_text(const ordered_json& value) { return value.is_string() && !value.get<std::string>().empty(); }

}  // namespace

TEST(PageWords, AnswerEveryWordEachScreenReads) {
  const ordered_json words = page_words();
  for (const ScreenWords& screen : screen_words()) {
    SCOPED_TRACE(screen.screen);
    for (const auto& [group, keys] : screen.groups) {
      ASSERT_TRUE(words.contains(group) && words[group].is_object()) << group;
      for (const std::string& key : keys) {
        ASSERT_TRUE(words[group].contains(key)) << group << "." << key;
        if (key != "nav") {
          EXPECT_TRUE(is_text(words[group][key])) << group << "." << key;
        }
      }
    }
  }
  // The navigation names every screen button of the page, in the page's order.
  const std::string html = trv::testing::web_sources().at("index.html");
  const std::regex screen_button(R"re(<button type="button" data-screen="(\w+)")re");
  std::vector<std::string> buttons, named;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), screen_button); it != std::sregex_iterator(); ++it) {
    buttons.push_back((*it)[1].str());
  }
  for (const auto& [screen, label] : words["frame"]["nav"].items()) {
    named.push_back(screen);
    EXPECT_TRUE(is_text(label)) << screen;
  }
  EXPECT_EQ(named.size(), 7u);
  EXPECT_EQ(named, buttons);
  // Each joiner joins: none is blank and none is a bare ASCII space.
  for (const auto& [name, joiner] : words["joiners"].items()) {
    EXPECT_TRUE(is_text(joiner) && joiner != " ") << name;
  }
}

// The page's reads of the host's words (words("group").key, also under an
// alias such as pageWords) each name a word of the table above: a word the
// page reads and the host lacks would show as an empty label.
TEST(PageWords, ThePageReadsOnlyWordsOfTheTable) {
  std::set<std::string> listed;
  for (const ScreenWords& screen : screen_words()) {
    for (const auto& [group, keys] : screen.groups) {
      for (const std::string& key : keys) listed.insert(group + "." + key);
    }
  }
  const std::regex read(R"re([wW]ords\("(\w+)"\)\.(\w+))re");
  std::set<std::string> seen;
  for (const auto& [path, text] : trv::testing::web_sources()) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), read); it != std::sregex_iterator(); ++it) {
      const std::string word = (*it)[1].str() + "." + (*it)[2].str();
      EXPECT_TRUE(listed.contains(word)) << path << " reads " << word;
      seen.insert(word);
    }
  }
  // The reads were found at all (a renamed helper would pass the above by reading nothing).
  EXPECT_TRUE(seen.contains("frame.nav") && seen.contains("summary.equity") && seen.contains("popup.close"));
}

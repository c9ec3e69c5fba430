// The page's words are the host's: no script or HTML of web/ holds a
// Japanese character outside its comments, but the product's name in the
// shipped page and the yen sign of raw amounts.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "app/shell_texts.hpp"
#include "common/text.hpp"
#include "tests/support/web_sources.hpp"


namespace {

// The text outside comments: JavaScript's // and /* */ outside strings, and
// HTML's <!-- -->. Strings keep their contents (a "//" in one is no comment).
std::u32string without_comments(const std::u32string& in, bool html) {
  std::u32string out;
  char32_t quote = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char32_t c = in[i];
    const auto at = [&](std::u32string_view s) { return in.compare(i, s.size(), s) == 0; };
    if (quote) {
      out += c;
      if (c == U'\\' && i + 1 < in.size()) out += in[++i];
      else if (c == quote) quote = 0;
    } else if (html && at(U"<!--")) {
      i = std::min(in.find(U"-->", i), in.size());
      i += 2;
    } else if (!html && at(U"//")) {
      i = std::min(in.find(U'\n', i), in.size()) - 1;
    } else if (!html && at(U"/*")) {
      i = std::min(in.find(U"*/", i), in.size());
      i += 1;
    } else {
      if (!html && (c == U'"' || c == U'\'' || c == U'`')) quote = c;
      out += c;
    }
  }
  return out;
}

bool is_japanese(char32_t c) {
  return (c >= 0x3000 && c <= 0x30FF) ||  // CJK punctuation, hiragana, katakana
         (c >= 0x31F0 && c <= 0x31FF) ||  // katakana extensions
         (c >= 0x3400 && c <= 0x4DBF) ||  // CJK extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||  // CJK ideographs
         (c >= 0xF900 && c <= 0xFAFF) ||  // CJK compatibility ideographs
         (c >= 0xFF00 && c <= 0xFFEF);    // half- and full-width forms
}

}  // namespace

TEST(PageText, NoJapaneseInThePageOutsideComments) {
  // The product's name in the shipped page, and the yen sign of raw amounts.
  const std::map<std::string, std::u32string> allowed{
      {"index.html", trv::common::utf8_to_u32(trv::app::WINDOW_TITLE)},
      {"lib/view.js", U"円"},
  };
  const auto sources = trv::testing::web_sources();
  ASSERT_TRUE(sources.contains("index.html") && sources.contains("app.js"));
  for (const auto& [path, text] : sources) {
    std::u32string code = without_comments(trv::common::utf8_to_u32(text), path.ends_with(".html"));
    if (const auto it = allowed.find(path); it != allowed.end()) {
      for (std::size_t at = code.find(it->second); at != std::u32string::npos; at = code.find(it->second, at)) {
        code.replace(at, it->second.size(), U"");
      }
    }
    const auto found = std::find_if(code.begin(), code.end(), is_japanese);
    if (found != code.end()) {
      const std::size_t at = static_cast<std::size_t>(found - code.begin());
      const std::size_t from = at < 24 ? 0 : at - 24;
      ADD_FAILURE() << path << ": a Japanese character outside comments, in \""
                    << trv::common::u32_to_utf8(code.substr(from, at - from + 8)) << "\"";
    }
  }
}

// The comment stripping above: a fault there would hide words or invent them.
TEST(PageText, CommentsAreToldFromStrings) {
  struct Case {
    const char* source;
    bool html;
    const char* code;
  } cases[] = {
      {"a(); // 注\nb();", false, "a(); \nb();"},
      {"x = \"trv://app\"; // 注", false, "x = \"trv://app\"; "},
      {"/* 注\n注 */y", false, "y"},
      {"s = '/* 字 */';", false, "s = '/* 字 */';"},
      {"t = `a\\`//字`;", false, "t = `a\\`//字`;"},
      {"<p>x</p><!-- 注 -->", true, "<p>x</p>"},
      {"<p>字</p>", true, "<p>字</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(trv::common::u32_to_utf8(without_comments(trv::common::utf8_to_u32(c.source), c.html)), c.code);
  }
}

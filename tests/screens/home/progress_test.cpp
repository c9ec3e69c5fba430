// Progress lines, their merge into the job's state and the progress view.
#include "screens/home/progress.hpp"

#include <gtest/gtest.h>

#include "screens/shared/wording.hpp"

namespace {

using namespace trv::screens::home;
using trv::common::ordered_json;

ProgressState feed(std::initializer_list<const char*> lines, ProgressState s = {}) {
  for (const char* line : lines)
    if (auto e = parse_jv_progress_line(line)) s = jv_progress_merge(s, *e);
  return s;
}

std::string phase_of(const ProgressState& s) { return s.phase.value_or(""); }

TEST(ProgressLine, WhatIsNoEvent) {
  for (const char* line : {"[seq]", "[seq]   ", "[] i=1", "seq] i=1", "[SEQ] i=1", "[fetch] reader=x", "[window] a=1",
                           "[prog] i=1 rows", "[prog] =1 i=2", "", "plain text"})
    EXPECT_FALSE(parse_jv_progress_line(line).has_value()) << line;
}

TEST(ProgressLine, KeysValuesAndIntegers) {
  const auto e = parse_jv_progress_line("  [read] files_done=- files_total=12 records=x7 note=a=b n=3 n=4 extra= ");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->to_json().dump(), R"({"tag":"read","files_done":null,"files_total":12,"records":null,"note":"a=b","n":4,"extra":""})");
  // Any Unicode blank separates tokens.
  const auto wide = parse_jv_progress_line("[mem]\u3000ws_mb=5\u00a0commit_mb=-");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->integer("ws_mb"), 5);
}

// The reader parses every line into one event: what it reads equals a fresh
// parse whatever the line before held, a line that is no event included.
TEST(ProgressLine, AReusedEventReadsAsANewOne) {
  const std::vector<const char*> lines = {
      "[read] i=1 n=3 dataspec=RACE files_done=4 files_total=9 records=70",
      "[read] i=1 n=3 dataspec=- files_done=x records=71",
      "[prog] rows=5 rows=6 note=long-text-beyond-the-short-string-size",
      "[prog] i=2 =1",
      "[mem] ws_mb=5",
      "[seq] i=2 n=3 dataspec=SLOP state=begin window=1/2 note=n",
  };
  ProgressEvent reused;
  for (const char* line : lines) {
    const auto fresh = parse_jv_progress_line(line);
    EXPECT_EQ(parse_jv_progress_line(line, reused), fresh.has_value()) << line;
    if (fresh) {
      EXPECT_EQ(reused.to_json(), fresh->to_json()) << line;
    }
  }
}

TEST(ProgressMerge, StepsWindowsAndPhases) {
  ProgressState s = feed({"[seq] i=2 n=3 dataspec=SLOP state=begin window=1/2",
                          "[open] i=2 n=3 dataspec=SLOP files=1000 download=10 lastfiletimestamp=- option=4",
                          "[read] i=2 n=3 dataspec=SLOP files_done=400 files_total=1000 records=77"});
  EXPECT_EQ(phase_of(s), "read");
  EXPECT_EQ(jv_progress_percent(s), 40.0);  // (1 + (0 + 0.4) / 2) / 3 * 100
  EXPECT_EQ(jv_progress_records(s), 77);
  // A begin after a windowed step takes the old window and counts away.
  s = feed({"[seq] i=3 n=3 dataspec=WOOD state=begin"}, s);
  EXPECT_FALSE(s.window);
  EXPECT_FALSE(s.files);
  EXPECT_FALSE(s.n_kept);
  EXPECT_EQ(jv_progress_percent(s), std::nullopt);  // open: the bar does not move
  // files_done "-" keeps the count; files_total 0 keeps the total.
  s = feed({"[open] i=3 n=3 files=10", "[read] files_done=5", "[read] files_done=- files_total=0"}, s);
  EXPECT_EQ(s.n_files, 5);
  EXPECT_EQ(s.files, 10);
  // files_done above the total counts as the whole step.
  s = feed({"[read] files_done=50"}, s);
  EXPECT_EQ(jv_progress_percent(s), 100.0);
}

TEST(ProgressMerge, EndLines) {
  struct Case {
    const char* line;
    const char* phase;
  } cases[] = {
      {"[seq] i=1 n=2 state=end rc=0", "step_done"}, {"[seq] i=2 n=2 state=end rc=0", "done"},
      {"[seq] state=end rc=0", "done"},              {"[seq] i=1 n=2 state=end rc=4", "truncated"},
      {"[seq] i=1 n=2 state=end rc=-", "failed"},    {"[seq] i=1 n=2 state=end", "failed"},
      {"[seq] i=1 n=2 state=end rc=-1", "failed"},   {"[seq] state=finalize", "finalize"},
      {"[seq] state=not_run reason=done", "not_run"}};
  for (const Case& c : cases) EXPECT_EQ(phase_of(feed({c.line})), c.phase) << c.line;
  const auto reason = feed({"[seq] state=not_run"}).reason;
  EXPECT_TRUE(reason.has_value() && !reason->has_value());  // present, without a value
  // done is 100 even without a file count; opened with files known is the step's start.
  EXPECT_EQ(jv_progress_percent(feed({"[seq] state=end rc=0"})), 100.0);
  EXPECT_EQ(jv_progress_percent(feed({"[open] i=2 n=4 files=9"})), 25.0);
}

TEST(ProgressMerge, InvalidWindowsAreIgnoredInThePercent) {
  for (const char* w : {"0/2", "1/0", "x/2", "3", "1/-2"}) {
    const ProgressState s = feed({"[open] i=1 n=1 files=10", (std::string("[read] files_done=5 window=") + w).c_str()});
    EXPECT_EQ(s.window, w);
    EXPECT_EQ(jv_progress_percent(s), 50.0) << w;
  }
  EXPECT_EQ(jv_window_pos("2/5"), std::make_pair(std::int64_t{2}, std::int64_t{5}));
}

TEST(ProgressView, PercentPhaseElapsedAndRecords) {
  ProgressState s = feed({"[open] i=1 n=3 files=1000", "[read] files_done=997"});
  // 99.9 is cut to 99, computed without rounding through a double.
  EXPECT_EQ(progress_view(s, 0, 0).percent, 33);
  s = feed({"[read] i=3 n=3 files_done=997 files_total=1000"}, s);
  EXPECT_EQ(progress_view(s, 0, 0).percent, 99);
  EXPECT_EQ(progress_view(s, 0, 599).phase, "ダウンロードと読み取りをしています…");
  EXPECT_EQ(progress_view(s, 0, 600).phase,
            "ダウンロードと読み取りをしています…／しばらく応答がありません（ダウンロード待ちの可能性があります）");
  EXPECT_EQ(progress_view({}, 0, 600).phase, "しばらく応答がありません（ダウンロード待ちの可能性があります）");
  // Records kept before rows written, even when the rows are more; neither: none.
  EXPECT_EQ(jv_progress_records(feed({"[prog] rows=500", "[read] records=7"})), 7);
  EXPECT_EQ(jv_progress_records(feed({"[prog] rows=500"})), 500);
  EXPECT_EQ(progress_view({}, std::nullopt, std::nullopt).to_json().dump(),
            R"({"percent":null,"phase":"","elapsed_text":"—","records":null})");
}

TEST(ProgressView, ElapsedText) {
  EXPECT_EQ(elapsed_text(3599), "59分59秒");
  EXPECT_EQ(elapsed_text(3600), "1時間00分");
  EXPECT_EQ(elapsed_text(59.9), "0分59秒");
  EXPECT_EQ(elapsed_text(-1), "—");
  EXPECT_EQ(elapsed_text(std::nullopt), "—");
}

TEST(ProgressPhases, TheLabelTableMatches) {
  EXPECT_NO_THROW(check_phase_labels({"open", "done"}, {"done", "open"}));
  try {
    check_phase_labels({"open", "done", "zz"}, {"done", "open", "aa"});
    FAIL();
  } catch (const trv::common::ValueError& e) {
    EXPECT_STREQ(e.what(), "進捗の局面と画面の語が1対1でない: ['aa', 'zz']");
  }
}

TEST(ReaderLine, RestOfTheLine) {
  EXPECT_EQ(reader_from_line("[fetch] reader=  jvlink-com  "), "jvlink-com");
  EXPECT_EQ(reader_from_line("[fetch] other"), "");
}

}  // namespace

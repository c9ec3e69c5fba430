// One edit operation of the rule editor with the fresh snapshot the page
// gets back, through the page's dispatcher, on a rule of 30 conditions (5 on
// the race conditions, 25 on the horse filter, some in OR groups) and 5
// score tables. The page waits for this on every committed keystroke.
//
// The session works in a temporary data folder (TRV_GUI_WORKDIR), with
// request callbacks that drop what they are handed.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "screens/editor/edit_ops.hpp"
#include "screens/editor/edit_session.hpp"

namespace {

using trv::common::json;
using trv::screens::edit_session::EditSession;
namespace edit_ops = trv::screens::edit_ops;

// The data folder of this process, removed at exit.
struct WorkDir {
  std::filesystem::path path;
  WorkDir() {
    char pattern[] = "/tmp/trv_bench_edit_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("cannot make a temporary data folder");
    path = made;
    setenv("TRV_GUI_WORKDIR", path.c_str(), 1);
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& work_dir() {
  static const WorkDir dir;
  return dir.path;
}

void op(EditSession& s, const char* name, json args) {
  const auto out = edit_ops::edit_op(s, name, args);
  if (out["ok"] != true) throw std::runtime_error(std::string(name) + ": " + out.dump());
}

// The rule of the benchmark, built through the same operations.
void build_rule(EditSession& s) {
  for (int i = 0; i < 5; ++i) {
    op(s, "add_condition", {{"parent_id", nullptr}, {"element", "race_cond"}});
    const std::string nid = "c" + std::to_string(i + 2);
    op(s, "set_range", {{"nid", nid}, {"cmp", "between"}, {"lo", "1000"}, {"hi", std::to_string(2000 + i)},
                        {"element", "race_cond"}});
  }
  const char* cols[] = {"prev_finish_pos", "age", "horse_weight", "prev_n3_avg_finish_x10", "popularity_at_sale"};
  for (int g = 0; g < 5; ++g) {
    op(s, "add_group", {});
  }
  // Groups are g2..g6; rows c7..c31, five in each group.
  for (int i = 0; i < 25; ++i) {
    op(s, "add_condition", {{"parent_id", "g" + std::to_string(2 + i / 5)}});
    const std::string nid = "c" + std::to_string(7 + i);
    op(s, "set_column", {{"nid", nid}, {"col", cols[i % 5]}});
    op(s, "set_range", {{"nid", nid}, {"cmp", "between"}, {"lo", "1"}, {"hi", std::to_string(5 + i)}});
  }
  const char* tables[] = {"prev_finish_pos", "age", "horse_weight", "prev_n5_win_rate_bp", "popularity_at_sale"};
  for (int t = 0; t < 5; ++t) {
    op(s, "score_add_table", {{"col", tables[t]}});
    const std::string tid = "t" + std::to_string(t + 1);
    for (int b = 0; b < 4; ++b) {
      op(s, "score_band_add", {{"tid", tid}});
      const std::string rid = "b" + std::to_string(b + 1);
      op(s, "score_band_set_text", {{"tid", tid}, {"rid", rid}, {"field", "lo"}, {"text", std::to_string(b * 2)}});
      op(s, "score_band_set_text", {{"tid", tid}, {"rid", rid}, {"field", "hi"}, {"text", std::to_string(b * 2 + 2)}});
      op(s, "score_band_set_text", {{"tid", tid}, {"rid", rid}, {"field", "points"}, {"text", "3"}});
    }
  }
}

// One operation again and again, its arguments varying with the iteration
// so that each call changes the rule.
void edit_with_snapshot(benchmark::State& state, const char* name, json (*args)(int)) {
  work_dir();
  EditSession s;
  build_rule(s);
  // As in the window: the requests are handed on (here dropped), so a
  // stage-1 edit builds its count query.
  s.attach_providers({.preset = [](const trv::screens::edit_session::PresetRequest&) {},
                      .remain = [](const trv::screens::edit_session::RemainRequest&) {},
                      .factor = [](const trv::screens::edit_session::FactorRequest&) {}});
  int i = 0;
  for (auto _ : state) {
    auto out = edit_ops::edit_op(s, name, args(i++));
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK_CAPTURE(edit_with_snapshot, filter_text, "set_text", [](int i) -> json {
  return {{"nid", "c9"}, {"field", "hi"}, {"text", std::to_string(10 + i % 7)}};
})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(edit_with_snapshot, band_text, "score_band_set_text", [](int i) -> json {
  return {{"tid", "t3"}, {"rid", "b2"}, {"field", "points"}, {"text", std::to_string(i % 9)}};
})->Unit(benchmark::kMillisecond);
// A stage-1 edit also asks for a remaining-race recount.
BENCHMARK_CAPTURE(edit_with_snapshot, race_text, "set_text", [](int i) -> json {
  return {{"nid", "c3"}, {"field", "lo"}, {"text", std::to_string(1000 + i % 9)}, {"element", "race_cond"}};
})->Unit(benchmark::kMillisecond);

}  // namespace

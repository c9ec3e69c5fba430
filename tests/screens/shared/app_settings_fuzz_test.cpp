// Damaged settings files through every reader of gui_settings.json and the
// read-merge-write: each case reads as the file's values or as unreadable
// (the defaults), the only refusal is a registry past its limit
// (IndexImportError), and a save never turns a readable file into an
// unreadable one nor writes over an unreadable one.
//
// Seeds: the settings files of the writer's and the merge's vectors, and a
// file whose registry row names an index CSV with its meta file beside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/files.hpp"
#include "engine/index/index_files.hpp"
#include "screens/shared/app_settings.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/fuzz.hpp"
#include "tests/support/temp_dir.hpp"

namespace settings = trv::screens::app_settings;
namespace fuzz = trv::testing::fuzz;
namespace fs = std::filesystem;
using trv::common::json;
using trv::common::ordered_json;

namespace {

std::vector<json> seeds(const fs::path& dir) {
  std::ifstream in(std::string(TRV_TEST_DATA) + "/settings_vectors.json", std::ios::binary);
  const json vectors = json::parse(in);
  std::vector<json> out;
  for (const json& w : vectors["writes"]) out.push_back(trv::common::parse_json(w["input"].get<std::string>()));
  for (const json& m : vectors["merges"]) out.push_back(trv::common::parse_json(m["start"].get<std::string>()));
  trv::testing::spit(dir / "index.csv", "202405260502121101,1.5\n");
  trv::testing::spit(dir / "index.meta.json",
                     R"({"id": "index_x1000", "name": "x", "direction": "smaller_better", "sentinel_values": ["-1", 999]})");
  out.push_back({{"index_registry", json::array({{{"id", "index_x1000"}, {"name", "指数 1"},
                                                  {"csv_path", (dir / "index.csv").string()}, {"direction", ""},
                                                  {"sentinel_values", json::array()}, {"registered_at", ""}}})},
                 {"index_csv", (dir / "index.csv").string()},
                 {"guide", "skipped"}});
  std::erase_if(out, [](const json& v) { return !v.is_object(); });
  return out;
}

// One save of a key, the file read back: a readable file stays readable
// and keeps the key written; an unreadable one keeps its bytes.
void save_and_check(const fs::path& dir, const fs::path& file, std::size_t n) {
  const bool readable = settings::settings_readable(dir);
  const std::string before = trv::testing::slurp(file);
  settings::SettingsUpdate update;
  switch (n % 3) {
    case 0: update.last_save_dir = ordered_json("/csv"); break;
    case 1: update.guide = "done"; break;
    default: update.index_registry = ordered_json::array(); break;
  }
  const auto written = settings::save_settings_file(update, dir);
  ASSERT_EQ(written.has_value(), readable);
  if (!readable) {
    ASSERT_EQ(trv::testing::slurp(file), before);
    return;
  }
  const settings::RawSettings after = settings::read_settings_raw(dir);
  ASSERT_TRUE(after.readable);
  ASSERT_EQ(after.object.contains(n % 3 == 0 ? "last_save_dir" : n % 3 == 1 ? "guide" : "index_registry"), true);
}

TEST(SettingsFuzz, DamagedSettingsFilesReadAsValuesOrDefaults) {
  const trv::testing::TempDir dir;
  const std::vector<json> docs = seeds(dir.path());
  std::vector<std::string> texts;
  for (const json& d : docs) texts.push_back(fuzz::write(d, true));
  const fs::path file = settings::settings_file_path(dir.path());
  fuzz::Mutator m;
  fuzz::Tally tally;
  std::size_t unreadable = 0;
  for (std::size_t n = 0; n < 2000; ++n) {
    const std::size_t a = m.below(docs.size()), b = m.below(docs.size());
    const std::string text = n % 2 ? m.json_text(docs[a], docs[b]) : m.bytes(texts[a], texts[b]);
    trv::testing::spit(file, text);
    fuzz::run_case<trv::engine::IndexImportError>(tally, text, [&] {
      const settings::RawSettings raw = settings::read_settings_raw(dir.path());
      unreadable += !raw.readable;
      ASSERT_EQ(settings::settings_readable(dir.path()), raw.readable);
      settings::load_training_params(dir.path());
      settings::guide_state(dir.path());
      const settings::SettingsFile loaded = settings::load_settings_file(dir.path());
      ASSERT_LE(loaded.index_registry.size(), settings::INDEX_REGISTRY_MAX);
      for (const ordered_json& row : loaded.index_registry) {
        ASSERT_EQ(settings::canonical_index_row(row), row);
      }
    });
    // A save costs a sync: every thirtieth case.
    if (n % 30 == 0) fuzz::run_case<>(tally, text, [&] { save_and_check(dir.path(), file, n / 30); });
  }
  EXPECT_GT(unreadable, 300u);
  EXPECT_LT(unreadable, 1700u);
}

}  // namespace

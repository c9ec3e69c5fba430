// Damaged index CSVs, meta files and registries through the index screen:
// every check answers (accepted, confirm or refusal, the keys of its form),
// passing on only a CsvDecodeError for bytes that are no UTF-8; a restored
// registry holds only rows that can be columns; never a crash, a hang or a
// sanitizer report.
//
// Seeds: index CSVs as a spreadsheet writes them, the meta files of the
// meta vectors, and settings files with registries.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/files.hpp"
#include "screens/index/index_intake.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/fuzz.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace ii = trv::screens::index_intake;
namespace fs = std::filesystem;
namespace fuzz = trv::testing::fuzz;
using trv::common::json;
using trv::common::ordered_json;

namespace {

const std::string KEY = "2024010101010101";  // a race; two digits of horse number follow

json meta_vectors() {
  return trv::common::parse_json(
      trv::common::read_file(fs::path(TRV_SOURCE_DIR) / "tests/engine/data/index_meta_vectors.json"));
}

// The keys of each answer form of the check.
bool has_keys(const ordered_json& answer, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (!answer.contains(k)) return false;
  }
  return true;
}

void check_answer(const ordered_json& answer, const ii::IndexIntake& intake) {
  ASSERT_TRUE(answer.is_object());
  const ordered_json& ok = trv::common::member(answer, "ok");
  ASSERT_TRUE(ok.is_boolean()) << answer.dump();
  if (ok == true) {
    ASSERT_TRUE(has_keys(answer, {"message", "meta_path", "n_rows", "n_null", "n_rounded", "key_min", "key_max"}));
    ASSERT_TRUE(intake.imported());
  } else if (answer.contains("needs_confirm")) {
    ASSERT_TRUE(has_keys(answer, {"confirm_title", "confirm_body", "meta_path", "message"}));
  } else {
    ASSERT_TRUE(has_keys(answer, {"identifier", "hint", "detail", "lines", "lines_text", "message"})) << answer.dump();
    ASSERT_NE(trv::common::member(answer, "identifier"), "");
  }
}

TEST(IndexIntakeFuzz, DamagedCsvAndMetaFilesAlwaysAnswer) {
  const std::vector<std::string> csvs = {
      KEY + "01,1.5\n" + KEY + "02,\n" + KEY + "12,-0.25\n",
      KEY + "03,0.0005\r\n\r\n" + KEY + "01,-9999\r" + KEY + "02,nan\n" + KEY + "18,\"12\"",
  };
  std::vector<std::string> metas;
  std::vector<json> forms;
  for (const json& v : meta_vectors()) {
    metas.push_back(v["file"].get<std::string>());
    forms.push_back(v["meta"]);
  }
  const trv::testing::TempDir dir;
  const std::string csv = (dir / "ratings.csv").string();
  const fs::path meta = dir / "ratings.meta.json";
  fuzz::Mutator m;
  fuzz::Tally tally;
  for (std::size_t n = 0; n < 2000; ++n) {
    const std::string bytes = m.bytes(m.pick(csvs), m.pick(csvs));
    trv::testing::spit(csv, bytes);
    if (m.chance(80)) {
      trv::testing::spit(meta, m.chance(50) ? m.bytes(m.pick(metas), m.pick(metas)) : m.json_text(m.pick(forms), m.pick(forms)));
    } else {
      fs::remove(meta);
    }
    ii::IndexIntake intake;
    fuzz::run_case<trv::engine::CsvDecodeError>(tally, bytes, [&] {
      intake.set_csv_path(csv);
      std::optional<json> form;
      if (m.chance(30)) form = m.value(m.pick(forms), m.pick(forms));
      // Writing the meta file costs a sync: one case in ten may overwrite it.
      const ordered_json answer = intake.inspect(std::nullopt, form, n % 10 == 0);
      check_answer(answer, intake);
      intake.view(std::nullopt, {});
    });
  }
  EXPECT_GT(tally.refused, 10u);
  EXPECT_GT(tally.accepted, 1000u);
}

TEST(IndexIntakeFuzz, DamagedRegistriesRestoreRowsThatCanBeColumns) {
  const trv::testing::TempDir dir;
  const trv::testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  trv::testing::spit(dir / "a.csv", KEY + "01,1\n");
  const auto row = [&](const std::string& id, const std::string& csv) {
    return json{{"id", id}, {"name", id}, {"csv_path", (dir / csv).string()}, {"direction", "larger_better"},
                {"sentinel_values", json::array({"-1"})}, {"registered_at", "2025-01-02"}};
  };
  const std::vector<json> seeds = {
      {{"index_registry", json::array({row("index_x1000", "a.csv"), row("index_2", "a.csv"), row("index_7", "gone.csv")})},
       {"guide", "done"}},
      {{"index_csv", (dir / "a.csv").string()}, {"last_save_dir", "/csv"}},
      {{"index_registry", json::array({row("index_2", "a.csv"), row("index_2", "a.csv"), row("index_x", "a.csv")})}},
  };
  fuzz::Mutator m;
  fuzz::Tally tally;
  for (std::size_t n = 0; n < 2000; ++n) {
    const std::string text = n % 2 ? m.json_text(m.pick(seeds), m.pick(seeds))
                                   : m.bytes(fuzz::write(m.pick(seeds), true), fuzz::write(m.pick(seeds)));
    trv::testing::spit(dir / "gui_settings.json", text);
    fuzz::run_case<>(tally, text, [&] {
      const ii::RestoredRegistry restored = ii::restore_registry();
      ASSERT_LE(restored.registry.size(), ii::INDEX_REGISTRY_MAX);
      std::set<std::string> ids;
      for (const ii::RegistryRow& r : restored.registry) {
        ASSERT_TRUE(trv::engine::is_index_id(r.id)) << r.id;
        ASSERT_TRUE(ids.insert(r.id).second) << r.id;
        std::error_code ec;
        ASSERT_TRUE(r.csv_path.empty() || fs::exists(r.csv_path, ec)) << r.csv_path;
      }
      ii::extra_rows(restored.registry);
      ii::registry_view(restored.registry);
    });
  }
  EXPECT_EQ(tally.accepted, 2000u);
}

}  // namespace

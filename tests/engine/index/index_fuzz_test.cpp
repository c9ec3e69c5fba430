// Damaged index CSV files, import metas, meta files and registry copies
// through the engine's readers: each case is refused (IndexImportError, a
// CsvDecodeError for bytes that are no UTF-8, JsonParseError for a meta file
// that is no JSON, RunRefusal for a registry copy) or gives an import whose
// rows keep their promises; never a crash, a hang or a sanitizer report.
//
// Seeds: index CSVs like those a spreadsheet writes, the CSV dialect
// vectors, and the import metas and meta files of the meta vectors.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/files.hpp"
#include "engine/backtest/runner_inputs.hpp"
#include "engine/index/index_files.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/fuzz.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::engine {
namespace {

namespace fs = std::filesystem;
namespace fuzz = trv::testing::fuzz;
using common::json;

json vectors(const char* name) {
  return common::parse_json(common::read_file(fs::path(TRV_TEST_DATA) / name));
}

std::vector<std::string> csv_seeds() {
  const std::string k = "2024010606010101";  // a race; two digits of horse number follow
  std::vector<std::string> out = {
      k + "01,1.5\n" + k + "02,-0.25\n" + k + "03,12\n" + k + "04,\n",
      k + "03,0.0005\r\n\r\n202312310601010101,1.5\r" + k + "01,-9999.0\n" + k + "02,nan\n" + k + "05,\"12\"",
      "202405260502121101,1\n202405260502121102,2\n202405260502121118,9223372036854775.807\n",
      k + "01,N/A\n" + k + "02,1.2340\n" + k + "18,-0.0005\n",
  };
  for (const json& v : vectors("csv_vectors.json")) out.push_back(v["input"].get<std::string>());
  return out;
}

std::vector<json> meta_seeds() {
  std::vector<json> out;
  for (const json& v : vectors("index_meta_vectors.json")) {
    out.push_back(v["meta"]);
    out.push_back(v["canonical"]);
  }
  return out;
}

// What an accepted import promises: keys in order and unique, horse
// numbers in range, the counts within the rows.
void check_import(const ImportedIndex& ix) {
  for (std::size_t i = 0; i < ix.rows.size(); ++i) {
    const IndexRow& r = ix.rows[i];
    ASSERT_EQ(r.race_id.size(), 16u);
    ASSERT_TRUE(r.umaban >= UMABAN_MIN && r.umaban <= UMABAN_MAX);
    if (i > 0) {
      const IndexRow& p = ix.rows[i - 1];
      ASSERT_TRUE(std::tie(p.race_id, p.umaban) < std::tie(r.race_id, r.umaban));
    }
  }
  ASSERT_LE(ix.n_null, ix.rows.size());
  ASSERT_LE(ix.n_rounded, ix.rows.size());
  ASSERT_EQ(validate_meta(ix.meta.to_json()), ix.meta);
}

TEST(IndexFuzz, DamagedCsvFilesAreRefusedOrImported) {
  const std::vector<std::string> csvs = csv_seeds();
  const std::vector<json> metas = meta_seeds();
  fuzz::Mutator m;
  fuzz::Tally tally;
  for (std::size_t n = 0; n < 3000; ++n) {
    // The first seeds are whole index files: most cases start from one.
    const std::size_t a = m.chance(70) ? m.below(4) : m.below(csvs.size()), b = m.below(csvs.size());
    const std::string csv = m.bytes(csvs[a], csvs[b], 2);
    const json meta = n % 4 ? metas[m.below(metas.size())] : m.value(metas[m.below(metas.size())], metas[0]);
    fuzz::run_case<IndexImportError, CsvDecodeError>(tally, csv, [&] {
      check_import(import_index_bytes(csv, "ratings.csv", meta));
    });
  }
  EXPECT_GT(tally.refused, 1000u);
  EXPECT_GT(tally.accepted, 50u);
}

TEST(IndexFuzz, DamagedMetaFilesAndRegistryCopiesAreRefusedOrRead) {
  const trv::testing::TempDir dir;
  std::vector<json> metas = meta_seeds();
  std::vector<std::string> files;
  for (const json& v : vectors("index_meta_vectors.json")) files.push_back(v["file"].get<std::string>());
  const json registry = {{"index_registry", json::array({{{"id", "index_x1000"}, {"csv_path", "/a.csv"},
                                                          {"name", "指数 1"}, {"direction", "larger_better"},
                                                          {"sentinel_values", json::array({"-1"})}},
                                                         {{"id", "index_2"}, {"csv_path", "/b.csv"}}})}};
  fuzz::Mutator m;
  fuzz::Tally meta_files, registries;
  for (std::size_t n = 0; n < 2000; ++n) {
    const fs::path meta_file = dir / "ratings.meta.json";
    const std::string text = n % 2 ? m.json_text(metas[m.below(metas.size())], metas[m.below(metas.size())])
                                   : m.bytes(files[m.below(files.size())], files[m.below(files.size())]);
    trv::testing::spit(meta_file, text);
    fuzz::run_case<IndexImportError, common::JsonParseError>(meta_files, text, [&] {
      const IndexImportMeta meta = meta_from_json(meta_file);
      trv::testing::spit(meta_file, meta_file_text(meta));
      ASSERT_EQ(meta_from_json(meta_file), meta);
    });
    const fs::path copy = dir / "registry.json";
    const std::string reg = n % 2 ? m.json_text(registry, metas[m.below(metas.size())])
                                  : m.bytes(fuzz::write(registry, true), files[m.below(files.size())]);
    trv::testing::spit(copy, reg);
    fuzz::run_case<RunRefusal>(registries, reg, [&] {
      const std::vector<RegistryRow> rows = load_index_registry(copy);
      for (std::size_t i = 1; i < rows.size(); ++i) ASSERT_LE(rows[i - 1].id, rows[i].id);
    });
  }
  EXPECT_GT(meta_files.refused, 500u);
  EXPECT_GT(meta_files.accepted, 100u);
  EXPECT_GT(registries.refused, 150u);
  EXPECT_GT(registries.accepted, 150u);
}

}  // namespace
}  // namespace trv::engine

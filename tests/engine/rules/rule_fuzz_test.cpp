// Damaged rule files through the loader, the canonical form and the
// compiler, as the runner and the editor read a rule: each case is refused
// (JsonParseError, RuleFailClosed, RuleReject) or gives its rule hash and
// compiled rule; never a crash, a hang or a sanitizer report.
//
// Seeds: the sample rule files and the canonical-form fixtures. Half of the
// structural cases are sealed again (their integrity hash recomputed), so
// that the edits reach past the integrity check.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "common/files.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "engine/rules/rule_elements.hpp"
#include "engine/rules/rule_store.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/fuzz.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::engine {
namespace {

namespace fs = std::filesystem;
namespace fuzz = trv::testing::fuzz;
using common::json;

// The rules the compiler takes: the rule files of the tests and the
// editor's default rule; with `fixtures`, every canonical-form fixture too
// (most of them, made for the canonical form alone, the compiler refuses).
std::vector<json> seeds(bool fixtures) {
  const fs::path root = TRV_SOURCE_DIR;
  std::vector<fs::path> files = {root / "tests/engine/data/rule_file_full.json"};
  for (const fs::path& dir : {root / "tests/cli/data/rules", root / "tests/engine/data/rules",
                              root / "tests/screens/results/data/rules"}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (fixtures || entry.path().parent_path() != root / "tests/engine/data/rules" ||
          entry.path().filename().string().starts_with("default_editor.")) {
        files.push_back(entry.path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<json> out;
  for (const fs::path& file : files) {
    json doc = common::parse_json(common::read_file(file));
    if (!doc.contains("rule_format")) {
      doc = {{"rule_format", RULE_FORMAT}, {"rule_id", "r-" + file.stem().string()}, {"meta", {{"name", "seed"}}},
             {"elements", doc}, {"trial_ledger", json::array({{{"kind", "backtest"}}})}};
    }
    doc["file_integrity"] = file_integrity_of(doc);
    out.push_back(std::move(doc));
  }
  return out;
}

// Two edits at most: a rule edited more is rarely compiled at all.
fuzz::JsonEdits few_edits() {
  fuzz::JsonEdits edits;
  edits.most = 2;
  return edits;
}

// The catalogue, loaded once as the editor and the runner do.
const ColumnMeta& catalogue() {
  static const ColumnMeta meta = load();
  return meta;
}

TEST(RuleFuzz, DamagedRuleFilesAreRefusedOrCompiled) {
  const std::vector<json> docs = seeds(false);
  ASSERT_GE(docs.size(), 10u);
  std::vector<std::string> texts;
  for (const json& d : docs) texts.push_back(rule_file_text(d));
  const trv::testing::TempDir dir;
  const fs::path file = dir / "rule.json";
  fuzz::Mutator m;
  fuzz::Tally loaded, compiled;
  for (std::size_t n = 0; n < 2000; ++n) {
    const std::size_t a = m.below(docs.size()), b = m.below(docs.size());
    std::string text;
    if (n % 3 == 0) {
      text = m.bytes(texts[a], texts[b]);
    } else {
      json doc = m.value(docs[a], docs[b], few_edits());
      if (n % 2 && doc.is_object()) doc["file_integrity"] = file_integrity_of(doc);
      text = fuzz::write(doc, m.chance(50));
    }
    trv::testing::spit(file, text);
    std::optional<json> doc;
    fuzz::run_case<common::JsonParseError, RuleFailClosed>(loaded, text, [&] { doc = load_rule(file); });
    if (!doc) continue;
    fuzz::run_case<RuleReject>(compiled, text, [&] {
      const std::string hash = rule_hash_of_document(*doc);
      const CompiledRule rule =
          compile_rule({{"rule_format", (*doc)["rule_format"]}, {"elements", (*doc)["elements"]}}, {}, &catalogue());
      ASSERT_EQ(rule.rule_hash, hash);
      ASSERT_EQ(canonicalize_elements(rule.canonical_elements), rule.canonical_elements);
    });
  }
  EXPECT_GT(loaded.refused, 500u);
  EXPECT_GT(loaded.accepted, 500u);
  EXPECT_GT(compiled.refused, 100u);
  EXPECT_GT(compiled.accepted, 100u);
}

// Values that no text can hold (nesting past the reader's limit) reach the
// canonical form from the editor's own documents: refused, never a crash.
TEST(RuleFuzz, EditedElementsAreRefusedOrCanonical) {
  const std::vector<json> docs = seeds(true);
  fuzz::Mutator m(fuzz::SEED + 1);
  fuzz::Tally canonical, compiled;
  for (std::size_t n = 0; n < 2000; ++n) {
    const json& a = docs[m.below(docs.size())];
    const json& b = docs[m.below(docs.size())];
    const json elements = m.value(a["elements"], b["elements"], few_edits());
    const std::string shown = fuzz::write(elements);
    bool canonical_ok = false;
    fuzz::run_case<RuleReject>(canonical, shown, [&] {
      const json once = canonicalize_elements(elements);
      ASSERT_EQ(canonicalize_elements(once), once);
      canonical_ok = true;
    });
    if (canonical_ok) {
      fuzz::run_case<RuleReject>(compiled, shown, [&] {
        compile_rule({{"rule_format", RULE_FORMAT}, {"elements", elements}}, {}, &catalogue());
      });
    }
  }
  EXPECT_GT(canonical.refused, 300u);
  EXPECT_GT(canonical.accepted, 700u);
  EXPECT_GT(compiled.accepted, 10u);
}

}  // namespace
}  // namespace trv::engine

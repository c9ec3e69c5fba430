#pragma once
// The rule compiler: canonical elements checked in full against the column
// catalogue, the direction table and the compile context, in one fixed
// order, so that the first refusal of a rule is always the same and
// evaluation never meets a type or range error.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmpxx.h>

#include "engine/catalog/column_meta.hpp"
#include "engine/rules/compiled_rule.hpp"
#include "engine/rules/rule_elements.hpp"

namespace trv::engine {

// The import meta of one external index column.
class IndexMeta {
 public:
  // `sentinel_values`: null for none, else an array (canonical_sentinels).
  IndexMeta(std::string name, std::string index_id, std::optional<std::string> direction = std::nullopt,
            const common::json& sentinel_values = nullptr);
  const std::string& name() const { return name_; }
  const std::string& index_id() const { return index_id_; }
  const std::optional<std::string>& direction() const { return direction_; }
  const std::vector<std::string>& sentinel_values() const { return sentinel_values_; }
  // SHA-256 of the canonical JSON of {"direction", "id", "name", "sentinel_values"}.
  std::string digest() const;

 private:
  std::string name_;
  std::string index_id_;
  std::optional<std::string> direction_;
  std::vector<std::string> sentinel_values_;
};

class CompileContext {
 public:
  CompileContext() = default;
  explicit CompileContext(const IndexMeta& meta, std::optional<std::string> backtest_start = std::nullopt,
                          std::optional<std::string> backtest_end = std::nullopt);
  // A later meta with the same index_id replaces an earlier one.
  explicit CompileContext(const std::vector<IndexMeta>& metas,
                          std::optional<std::string> backtest_start = std::nullopt,
                          std::optional<std::string> backtest_end = std::nullopt);
  explicit CompileContext(std::map<std::string, IndexMeta> metas,
                          std::optional<std::string> backtest_start = std::nullopt,
                          std::optional<std::string> backtest_end = std::nullopt);

  // The period of a back-test; carried for the caller, never checked here.
  std::optional<std::string> backtest_start;
  std::optional<std::string> backtest_end;

  // Column name to meta.
  const std::map<std::string, IndexMeta>& index_metas() const { return index_metas_; }
  const IndexMeta* meta_for(const std::string& column) const;
  // index_digest_of the digests of the metas of `columns`, ascending by column.
  std::string index_digest(std::vector<std::string> columns) const;

 private:
  std::map<std::string, IndexMeta> index_metas_;
};

struct ReferencedColumns {
  std::vector<std::string> race_cond;
  std::vector<std::string> filter;
  std::vector<std::string> score;
  std::vector<std::string> rank_key;
};

// A checked rule: the canonical elements (for the hash and the documents),
// what identifies it, and the typed elements that evaluation reads.
struct CompiledRule {
  common::json canonical_elements;
  std::string rule_hash;
  std::string column_meta_version;
  int t_asof = 0;
  ReferencedColumns referenced_columns;
  std::optional<std::string> index_meta_digest;

  // The catalogue the rule was compiled against; its rows stay alive for
  // the rows the typed elements point to.
  std::optional<ColumnMeta> catalogue;
  CondNode race_cond;
  CondNode filter;
  ScoreSpec score;
  RankSpec rank;
  ConstructionSpec construction;
  AllocationSpec allocation;
  HoldOut oos;
};

// Race-level column: table races, headcount_at_sale, or a derived race column.
inline const std::set<std::string, std::less<>> RACE_SCOPE_DERIVED = {"baba_code", "class_code", "track_kind"};
bool is_race_scope(const ColumnMetaRow& row);

// `rule` holds "rule_format" and "elements" (other keys are ignored).
// Without `meta` the compiled-in catalogue without dynamic rows is used.
CompiledRule compile_rule(const common::json& rule, const CompileContext& context = {},
                          const ColumnMeta* meta = nullptr);

// An external index value as text to thousandths, rounded half away from
// zero; nullopt for an empty or missing-value text. ValueError when the
// text is not a decimal.
std::optional<mpz_class> parse_index_value(const std::optional<std::string>& text);

// The first float of canonical elements in the compiler's walk order, with
// its path ("elements.asof.t_asof"); nullopt when there is none.
std::optional<std::pair<std::string, common::json>> first_float(const common::json& canonical_elements);

}  // namespace trv::engine

#include "screens/editor/remain_sql.hpp"

#include <algorithm>

#include "common/hash.hpp"
#include "engine/backtest/gatekeeper.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::remain_sql {

namespace {

using common::literal;
using common::Quote;

// Translates one node, appending its parameters in placeholder order.
class Translator {
 public:
  Translator(const engine::ColumnMeta& meta, json& params) : meta_(meta), params_(params) {}

  std::string node(const json& n) {
    if (!n.is_object()) throw RemainReject("REMAIN_BAD_NODE", "条件木の節が dict でない: " + literal(n, Quote::kBare));
    if (!n.contains("op")) return condition(n);
    const json& op = n["op"];
    const bool is_and = op == "and";
    if (!is_and && op != "or") throw RemainReject("REMAIN_BAD_NODE", "未知の結合: " + literal(op, Quote::kBare));
    std::vector<std::string> parts;
    if (const auto it = n.find("items"); it != n.end() && !it->is_null()) {
      if (!it->is_array()) throw RemainReject("REMAIN_BAD_NODE", "条件木の節が dict でない: " + literal(*it, Quote::kBare));
      for (const json& item : *it) parts.push_back(node(item));
    }
    if (parts.empty()) return std::string(is_and ? TRUE_SQL : FALSE_SQL);
    std::string out = "(";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : (is_and ? " AND " : " OR ")) + parts[i];
    return out + ")";
  }

 private:
  std::string condition(const json& c) {
    const json column = c.value("col", json());
    if (column.is_null() || column == "") throw RemainReject("REMAIN_UNKNOWN_COLUMN", "列が選ばれていません");
    const engine::ColumnMetaRow* row = nullptr;
    try {
      row = &meta_.resolve(column, ELEMENT_RACE);
    } catch (const engine::RuleReject& e) {
      throw RemainReject("REMAIN_UNKNOWN_COLUMN", literal(column, Quote::kBare) + ": " + e.what());
    }
    if (!engine::is_race_scope(*row)) {
      throw RemainReject("REMAIN_ELEMENT_SCOPE", literal(column, Quote::kBare) + " はレース単位の列ではありません");
    }
    const std::string& name = row->logical_name;
    const json cmp = c.value("cmp", json());
    const engine::StatExprs e = engine::stat_exprs(*row);
    const std::string v = engine::domain_expr(*row);
    std::string test;
    if (cmp == "between") {
      if (std::find(BETWEEN_TYPES.begin(), BETWEEN_TYPES.end(), row->col_type) == BETWEEN_TYPES.end()) {
        throw RemainReject("REMAIN_BAD_CMP", name + "（" + row->col_type + "）に範囲比較は受けない");
      }
      bind(c, "lo", *row);
      bind(c, "hi", *row);
      test = v + " BETWEEN ? AND ?";
    } else if (cmp == "eq") {
      bind(c, "value", *row);
      test = v + " = ?";
    } else if (cmp == "in") {
      const auto it = c.find("values");
      if (it == c.end() || !it->is_array() || it->empty()) {
        throw RemainReject("REMAIN_BAD_VALUE", name + ": 集合条件が空です");
      }
      std::string marks;
      for (const json& value : *it) {
        push(value, *row);
        marks += marks.empty() ? "?" : ", ?";
      }
      test = v + " IN (" + marks + ")";
    } else {
      throw RemainReject("REMAIN_BAD_CMP", name + ": 未知の比較 " + literal(cmp, Quote::kBare));
    }
    return "CASE WHEN " + e.evaluable + " THEN (" + test + ") END";
  }

  void bind(const json& c, const char* field, const engine::ColumnMetaRow& row) {
    const auto it = c.find(field);
    if (it == c.end()) throw RemainReject("REMAIN_BAD_VALUE", row.logical_name + ": " + field + " がありません");
    push(*it, row);
  }

  void push(const json& value, const engine::ColumnMetaRow& row) {
    if (value.is_null()) throw RemainReject("REMAIN_BAD_VALUE", row.logical_name + ": 値が空です");
    params_.push_back(engine::canon_value(value, row.col_type));
    // A query past the engine's bound-parameter limit could never run.
    if (params_.size() > PARAM_LIMIT) {
      throw RemainReject("REMAIN_BAD_VALUE", row.logical_name + ": 値が多すぎます（上限" +
                                                 std::to_string(PARAM_LIMIT) + "）");
    }
  }

  const engine::ColumnMeta& meta_;
  json& params_;
};

Query build(std::string_view select, const json& tree, const engine::ColumnMeta& meta) {
  json params = json::array();
  const std::string where = Translator(meta, params).node(tree);
  return {"SELECT " + std::string(select) + " FROM " + std::string(VIEW) + " t " + std::string(POPULATION_JOIN) +
              " WHERE " + where,
          std::move(params)};
}

}  // namespace

Query count_sql(const json& tree, const engine::ColumnMeta& meta) { return build("COUNT(*)", tree, meta); }

Query race_ids_sql(const json& tree, const engine::ColumnMeta& meta) {
  return build("t.race_id AS race_id", tree, meta);
}

std::vector<common::sqlite::Value> bound_values(const json& params) {
  std::vector<common::sqlite::Value> out;
  if (!params.is_array()) return out;
  for (const json& value : params) {
    if (value.is_string()) {
      out.emplace_back(value.get<std::string>());
    } else if (value.is_boolean()) {
      out.emplace_back(std::int64_t{value.get<bool>() ? 1 : 0});
    } else if (value.is_number_integer()) {
      out.emplace_back(value.get<std::int64_t>());
    } else if (value.is_number_float()) {
      out.emplace_back(value.get<double>());
    } else if (value.is_null()) {
      out.emplace_back(common::sqlite::Null{});
    } else {
      throw common::ValueError("a parameter that is no plain value: " + value.dump());
    }
  }
  return out;
}

std::vector<std::string> headcount_ddl() {
  const std::string table(HC_TABLE), column(HC_COLUMN);
  return {
      "DROP TABLE IF EXISTS temp." + table,
      // Entries whose horse was not cancelled before the sale (win pool,
      // status cancel_pre, combination = the two-digit horse number).
      "CREATE TEMP TABLE " + table + " AS SELECT e.race_id AS race_id, COUNT(*) AS " + column +
          " FROM main.entries e WHERE NOT EXISTS (SELECT 1 FROM main.odds_final o WHERE o.race_id = e.race_id"
          " AND o.bet_type = 1 AND o.status = 'cancel_pre' AND o.combo = printf('%02d', e.umaban))"
          " GROUP BY e.race_id",
      "CREATE INDEX temp.ix_" + table + " ON " + table + " (race_id)",
  };
}

std::vector<std::string> view_ddl(bool with_headcount) {
  const std::string view(VIEW), table(HC_TABLE), column(HC_COLUMN);
  std::string create = "CREATE TEMP VIEW " + view + " AS ";
  if (with_headcount) {
    create += "SELECT r.*, hc." + column + " AS " + column + " FROM temp.races_v r LEFT JOIN temp." + table +
              " hc ON hc.race_id = r.race_id";
  } else {
    create += "SELECT * FROM temp.races_v";
  }
  return {"DROP VIEW IF EXISTS temp." + view, create};
}

bool needs_headcount(std::string_view sql) {
  return sql.find("t." + std::string(HC_COLUMN)) != std::string_view::npos;
}

std::string tree_hash(const json& tree) {
  return common::sha256_hex(common::canonical_json(tree)).substr(0, HASH_LEN);
}

json payload(std::string_view state, const json& count) {
  json out = {{"state", state},
              {"label", wording::REMAIN_LABEL},
              {"computing", wording::REMAIN_COMPUTING},
              {"note", wording::REMAIN_PERIOD_NOTE}};
  if (state == STATE_READY && common::is_integer(count)) out["count"] = count;
  return out;
}

}  // namespace trv::screens::remain_sql

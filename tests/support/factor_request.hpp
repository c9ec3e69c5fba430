#pragma once
// The per-value statistics source's set-up over a big race database, shared
// by the sample-database test and the benchmark: a data folder whose master
// database is a link to the database, and a popup request of the editor's
// shape over the races of a period and a distance range.

#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "engine/catalog/column_meta.hpp"
#include "screens/editor/remain_sql.hpp"
#include "tests/support/sample_db.hpp"

namespace trv::testing {

struct FactorAsk {
  std::string col;
  std::string from, to;  // race dates, both included
  int lo = 0, hi = 0;    // distance in metres
  bool category = false;
};

// The request; its key names every input, so equal asks share a table.
inline common::json factor_request(const FactorAsk& ask) {
  using common::json;
  const json tree = {
      {"op", "and"},
      {"items",
       {{{"kind", "cond"}, {"col", "date"}, {"cmp", "between"}, {"lo", ask.from}, {"hi", ask.to}},
        {{"kind", "cond"}, {"col", "distance"}, {"cmp", "between"}, {"lo", ask.lo}, {"hi", ask.hi}}}}};
  const auto q = screens::remain_sql::race_ids_sql(tree, engine::load());
  json r = {{"key", ask.col + " " + ask.from + ":" + ask.to + " " + std::to_string(ask.lo) + "-" +
                        std::to_string(ask.hi) + (ask.category ? " category" : "")},
            {"nid", "c1"},
            {"col", ask.col},
            {"col_label", ask.col},
            {"race_sql", q.first},
            {"race_params", q.second},
            {"span", {ask.from, ask.to}},
            {"refs",
             {{"race_cond", {"date", "distance"}}, {"filter", {ask.col}}, {"score", json::array()},
              {"rank_key", json::array()}}},
            {"oos", {{"holdout_pct", 0}}},
            {"filters", json::object()},
            {"unit", ""},
            {"lo_text", ""},
            {"hi_text", ""},
            {"others", nullptr},
            {"transform", nullptr},
            {"training", nullptr}};
  if (ask.category) {
    r["form"] = "category";
    r["cmp"] = "in";
    r["initial"] = json::array();
    r["pick"] = json::array();
  }
  return r;
}

}  // namespace trv::testing

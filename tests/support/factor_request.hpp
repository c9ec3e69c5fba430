#pragma once
// The per-value statistics source's set-up over a big race database, shared
// by the sample-database test and the benchmark: a data folder whose master
// database is a link to the database, and a popup request as the editor
// builds it over the races of a period and a distance range; and the pieces
// of a request the tests change.

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/rules/compiled_rule.hpp"
#include "screens/editor/edit_requests.hpp"
#include "screens/editor/remain_sql.hpp"
#include "tests/support/sample_db.hpp"

namespace trv::testing {

struct FactorAsk {
  std::string col;
  std::string from, to;  // race dates, both included
  int lo = 0, hi = 0;    // distance in metres
  bool category = false;
};

// The request with token 0; its key names every input, so equal asks share a table.
inline screens::edit_session::FactorRequest factor_request(const FactorAsk& ask) {
  using common::json;
  const json tree = {
      {"op", "and"},
      {"items",
       {{{"kind", "cond"}, {"col", "date"}, {"cmp", "between"}, {"lo", ask.from}, {"hi", ask.to}},
        {{"kind", "cond"}, {"col", "distance"}, {"cmp", "between"}, {"lo", ask.lo}, {"hi", ask.hi}}}}};
  const auto q = screens::remain_sql::race_ids_sql(tree, engine::load());
  screens::edit_session::FactorRequest r;
  r.key = ask.col + " " + ask.from + ":" + ask.to + " " + std::to_string(ask.lo) + "-" + std::to_string(ask.hi) +
          (ask.category ? " category" : "");
  r.nid = "c1";
  r.col = ask.col;
  r.col_label = ask.col;
  r.race_sql = q.first;
  r.race_params = q.second;
  r.span = {ask.from, ask.to};
  r.refs.race_cond = {"date", "distance"};
  r.refs.filter = {ask.col};
  r.oos.holdout_pct = 0;
  r.filters = json::object();
  if (ask.category) {
    r.category.emplace();
    r.category->cmp = "in";
  }
  return r;
}

// The row's within-race transform, in both of the request's forms.
inline void set_transform(screens::edit_session::FactorRequest& r, const common::json& transform) {
  r.transform = transform;
  r.within_race = engine::transform_of(common::json{{"transform", transform}});
}

// An index file as the editor hands it on from its registry row (id,
// csv_path and the declarations), checked when it has a file.
inline screens::edit_session::FactorIndexFile index_file(const common::json& row) {
  using common::json;
  screens::edit_session::FactorIndexFile out;
  out.id = row.value("id", "");
  out.csv_path = row.value("csv_path", "");
  out.declaration = json::object();
  for (const char* key : {"id", "name", "direction", "sentinel_values"}) {
    if (row.contains(key)) out.declaration[key] = row[key];
  }
  if (!out.csv_path.empty()) {
    out.meta.emplace(row.value("name", ""), out.id, row.value("direction", ""), row.value("sentinel_values", json()));
  }
  return out;
}

}  // namespace trv::testing

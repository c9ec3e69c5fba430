#include "engine/backtest/gatekeeper.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include <sqlite3.h>

#include "engine/bets/bets.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/bets/evaluate.hpp"
#include "engine/odds/lazy_boards.hpp"
#include "engine/base/value_text.hpp"
#include "engine/base/values.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace trv::engine {

using common::json;

namespace sq = common::sqlite;

namespace {

constexpr std::string_view kUnknownLayer = "(不明)";

struct PhysRange {
  std::int64_t lo, hi;
};
const std::map<std::string, PhysRange, std::less<>> kOddsPhysDomain = {
    {"tansho_odds_x10", {11, 9936}}, {"fukusho_odds_low_x10", {10, 2174}}, {"popularity_at_sale", {1, 18}}};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool null_means_value(const ColumnMetaRow& row) { return starts_with(row.null_meaning, "value:"); }

bool min_max_type(std::string_view col_type) {
  return col_type == "numeric" || col_type == "option_numeric" || col_type == "date";
}

// Order of two values of one kind (numbers, or texts by code point); nullopt otherwise.
std::optional<int> order(const json& a, const json& b) {
  if (a.is_number() && b.is_number() && !a.is_boolean() && !b.is_boolean()) {
    if (a.is_number_integer() && b.is_number_integer()) {
      const mpz_class x = *int_value(a), y = *int_value(b);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    const double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_string() && b.is_string()) {
    const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return std::nullopt;
}
bool less(const json& a, const json& b) { return order(a, b) == std::optional<int>(-1); }
bool less_eq(const json& a, const json& b) {
  const auto o = order(a, b);
  return o && *o <= 0;
}

// Type-strict equality of a condition value and an observed value.
bool same_value(const json& a, const json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    return *int_value(a) == *int_value(b);
  }
  return a.type() == b.type() && a == b;
}

// A key that tells stored values apart by storage class and value.
std::string value_key(const sq::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return "I" + std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return "F" + common::float_repr(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return "T" + *s;
  if (const auto* b = std::get_if<sq::Blob>(&v)) return "B" + b->bytes;
  return "N";
}

// A rule operand as JSON, the form the report compares and writes.
json json_of(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::Null: return nullptr;
    case Scalar::Kind::Bool: return v.b;
    case Scalar::Kind::Int:
      if (v.i.fits_slong_p()) return static_cast<std::int64_t>(v.i.get_si());
      return common::make_big_integer(v.i.get_str());
    case Scalar::Kind::Real: return v.r;
    case Scalar::Kind::Text: return v.t;
  }
  return nullptr;
}

void walk_tree(const CondNode& node, const std::string& path, const std::string& element,
               std::vector<GateCondition>& out) {
  if (node.kind != CondNode::Kind::leaf) {
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      walk_tree(node.items[i], path + ".items[" + std::to_string(i) + "]", element, out);
    }
    return;
  }
  const CondLeaf& leaf = node.leaf;
  GateCondition c;
  c.cond_id = path;
  c.element = element;
  c.column = leaf.col;
  switch (leaf.cmp) {
    case Cmp::between:
      c.cmp = "between";
      c.lo = json_of(leaf.lo.value());
      c.hi = json_of(leaf.hi.value());
      break;
    case Cmp::in:
      c.cmp = "in";
      c.values = json::array();
      for (const Scalar& v : leaf.values) c.values.push_back(json_of(v));
      break;
    case Cmp::eq:
      c.cmp = "eq";
      c.value = json_of(leaf.value);
      break;
  }
  c.transform = leaf.transform.has_value();
  out.push_back(std::move(c));
}

// The TEMP table of the population, dropped on every way out.
class GateTarget {
 public:
  GateTarget(sq::Connection& conn, const std::vector<std::string>& ids) : conn_(conn) {
    conn_.exec("DROP TABLE IF EXISTS temp.gate_target");
    conn_.exec("CREATE TEMP TABLE gate_target (race_id TEXT PRIMARY KEY)");
    sq::Transaction tx(conn_);
    sq::Statement ins = conn_.prepare("INSERT OR IGNORE INTO temp.gate_target (race_id) VALUES (?)");
    for (const std::string& id : ids) {
      ins.bind(1, id);
      ins.run();
    }
    tx.commit();
  }
  ~GateTarget() {
    try {
      conn_.exec("DROP TABLE IF EXISTS temp.gate_target");
    } catch (...) {
    }
  }
  GateTarget(const GateTarget&) = delete;
  GateTarget& operator=(const GateTarget&) = delete;

 private:
  sq::Connection& conn_;
};

struct Counts {
  std::int64_t total = 0, evaluable = 0;
};

}  // namespace

std::string sql_text_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::vector<GateCondition> enumerate_conditions(const CompiledRule& compiled) {
  std::vector<GateCondition> out;
  walk_tree(compiled.race_cond, "race_cond", "race_cond", out);
  walk_tree(compiled.filter, "filter", "filter", out);
  const std::vector<ScoreTable>& tables = compiled.score.tables;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const ScoreTable& t = tables[i];
    GateCondition c;
    c.cond_id = "score.tables[" + std::to_string(i) + "]";
    c.element = "score";
    c.column = t.col;
    c.cmp = "bands";
    for (const ScoreBand& band : t.bands) {
      if (!band.is_set) c.bands.emplace_back(json_of(band.lo.value()), json_of(band.hi.value()));
    }
    c.transform = t.transform.has_value();
    out.push_back(std::move(c));
  }
  const RankSpec& rank = compiled.rank;
  for (const auto& [key, name] : {std::pair{&rank.key, "key"}, std::pair{rank.tiebreak ? &*rank.tiebreak : nullptr, "tiebreak_key"}}) {
    if (key == nullptr || key->kind != RankKeyKind::column) continue;
    GateCondition c;
    c.cond_id = std::string("rank.") + name;
    c.element = "rank_key";
    c.column = key->col;
    c.cmp = "rank_key";
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> equal_interval_sample(const std::vector<std::string>& ids_sorted, std::int64_t sample_limit) {
  const auto n = static_cast<std::int64_t>(ids_sorted.size());
  const std::int64_t N = std::min(std::max<std::int64_t>(sample_limit, 0), n);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(N));
  for (std::int64_t i = 0; i < N; ++i) {
    out.push_back(ids_sorted[static_cast<std::size_t>(static_cast<__int128>(i) * n / N)]);
  }
  return out;
}

std::optional<std::string> view_of(const ColumnMetaRow& row) {
  if (row.source_kind == "supply" || row.source_kind == "external") return std::nullopt;
  if (row.source_kind == "derived") {
    if (RACE_SCOPE_DERIVED.count(row.column) || RACE_SCOPE_DERIVED.count(row.logical_name)) return "races_v";
    if (starts_with(row.column, "prev_") || starts_with(row.column, "is_stable")) return "prev_resolution";
    if (starts_with(row.column, "training_hanro_")) return "training_hanro_last";
    if (starts_with(row.column, "training_")) return "training_wood_last";
    return "entries_v";
  }
  if (row.table == "races") return "races_v";
  if (row.table == "entries") return "entries_v";
  return std::nullopt;
}

StatExprs stat_exprs(const ColumnMetaRow& row) {
  if (!is_name(row.column)) throw GateError("列名が識別子でない: '" + row.column + "'");
  const std::string col = "t." + row.column;
  StatExprs out;
  out.min_max = min_max_type(row.col_type);
  if (null_means_value(row)) {
    out.evaluable = "1=1";
    out.value = "COALESCE(CAST(" + col + " AS TEXT), " + sql_text_literal(NONE_TOKEN) + ")";
    return out;
  }
  out.evaluable = col + " IS NOT NULL";
  if (!row.sentinel_set.empty()) {
    // std::set<std::string> is in ascending text order.
    std::string list;
    for (const std::string& s : row.sentinel_set) list += (list.empty() ? "" : ", ") + sql_text_literal(s);
    out.evaluable += " AND CAST(" + col + " AS TEXT) NOT IN (" + list + ")";
  }
  out.value = col;
  return out;
}

std::string domain_expr(const ColumnMetaRow& row) {
  if (!is_name(row.column)) throw GateError("列名が識別子でない: '" + row.column + "'");
  const std::string col = "t." + row.column;
  if (null_means_value(row)) return "COALESCE(CAST(" + col + " AS TEXT), " + sql_text_literal(NONE_TOKEN) + ")";
  if (row.col_type == "category" || row.col_type == "date") return "CAST(" + col + " AS TEXT)";
  return col;
}

json canon_value(const json& value, std::string_view col_type) {
  if (value.is_boolean() || value.is_null()) return value;
  if (col_type == "category" || col_type == "date") return json(plain(value));
  return value;
}

namespace {

// The period figures of a view's columns.
struct ColumnFigures {
  std::int64_t evaluable = 0, distinct = 0;
  json min = nullptr, max = nullptr;  // only for columns with min and max
};
struct PeriodFigures {
  std::int64_t rows = 0;
  std::vector<ColumnFigures> columns;
};

// Each column's evaluable rows and its integer values: distinct, min and max.
class IntegerCounts {
 public:
  explicit IntegerCounts(std::size_t n) : acc_(n) {}
  void evaluable(std::size_t i) { ++acc_[i].evaluable; }
  void value(std::size_t i, std::int64_t x) {
    Acc& a = acc_[i];
    if (a.seen.empty()) {
      a.min = a.max = x;
    } else {
      a.min = std::min(a.min, x);
      a.max = std::max(a.max, x);
    }
    a.seen.insert(x);
  }
  PeriodFigures figures(std::int64_t rows, const std::vector<StatExprs>& exprs) const {
    PeriodFigures out;
    out.rows = rows;
    for (std::size_t i = 0; i < acc_.size(); ++i) {
      ColumnFigures& f = out.columns.emplace_back();
      f.evaluable = acc_[i].evaluable;
      f.distinct = static_cast<std::int64_t>(acc_[i].seen.size());
      if (exprs[i].min_max && !acc_[i].seen.empty()) {
        f.min = value_json(sq::Value{acc_[i].min});
        f.max = value_json(sq::Value{acc_[i].max});
      }
    }
    return out;
  }

 private:
  struct Acc {
    std::int64_t evaluable = 0;
    std::unordered_set<std::int64_t> seen;
    std::int64_t min = 0, max = 0;
  };
  std::vector<Acc> acc_;
};

// The figures from one read of the rows of `sql` (each column's evaluable
// flag, 0 or 1, then its value), worked out here while every value that
// counts is an INTEGER: integers compare by value alone, as in SQLite.
// nullopt as soon as another kind of value counts, or on any failure; the
// SQL aggregates then decide.
std::optional<PeriodFigures> integer_figures(sq::Connection& conn, const std::string& sql,
                                             const std::vector<StatExprs>& exprs) {
  const std::size_t n = exprs.size();
  IntegerCounts counts(n);
  std::int64_t rows = 0;
  try {
    sq::Statement st = conn.prepare(sql);
    sqlite3_stmt* h = st.handle();
    while (st.step()) {
      ++rows;
      for (std::size_t i = 0; i < n; ++i) {
        if (sqlite3_column_int64(h, static_cast<int>(2 * i)) == 0) continue;
        counts.evaluable(i);
        sqlite3_value* v = sqlite3_column_value(h, static_cast<int>(2 * i + 1));
        const int type = sqlite3_value_type(v);
        if (type == SQLITE_NULL) continue;
        if (type != SQLITE_INTEGER) return std::nullopt;
        counts.value(i, sqlite3_value_int64(v));
      }
    }
  } catch (const sq::SqliteError&) {
    return std::nullopt;
  }
  return counts.figures(rows, exprs);
}

// The same figures from the read-ahead rows, where every value that counts
// is an INTEGER. A column's evaluable test is worked out here only for the
// values it can be without SQL: NULL, an integer (its text the decimal
// digits) and text; any other value that counts (a real, a blob, a text
// that is no sentinel) leaves the figures to SQL as above.
std::optional<PeriodFigures> read_ahead_figures(const PeriodRows& rows, const std::string& view,
                                                const std::vector<std::string>& physical,
                                                const std::vector<const ColumnMetaRow*>& metas,
                                                const std::vector<StatExprs>& exprs) {
  const std::size_t n = metas.size();
  IntegerCounts counts(n);
  std::vector<std::size_t> at;  // each column's place among the physical ones
  for (const ColumnMetaRow* m : metas) {
    at.push_back(static_cast<std::size_t>(std::find(physical.begin(), physical.end(), m->column) - physical.begin()));
  }
  std::int64_t n_rows = 0;
  bool exact = true;
  const bool visited = rows.visit(view, physical, [&](const std::vector<const Value*>& values) {
    if (!exact) return;
    ++n_rows;
    for (std::size_t i = 0; i < n && exact; ++i) {
      const Value& v = *values[at[i]];
      if (std::holds_alternative<sq::Null>(v)) continue;
      const std::set<std::string>& sentinels = metas[i]->sentinel_set;
      const auto* x = std::get_if<std::int64_t>(&v);
      if (x != nullptr) {
        if (!sentinels.empty() && sentinels.count(std::to_string(*x))) continue;
        counts.evaluable(i);
        counts.value(i, *x);
      } else if (const auto* t = std::get_if<std::string>(&v); t != nullptr && sentinels.count(*t)) {
        continue;
      } else {
        exact = false;
      }
    }
  });
  if (!visited || !exact) return std::nullopt;
  return counts.figures(n_rows, exprs);
}

// The rule's conditions and the catalogue rows of the columns they read.
struct RuleColumns {
  std::vector<GateCondition> conds;
  std::vector<std::string> cols;                     // ascending, each once
  std::map<std::string, const ColumnMetaRow*> rows;  // nullptr: not in the catalogue

  const ColumnMetaRow* row(const std::string& c) const {
    const auto it = rows.find(c);
    return it == rows.end() ? nullptr : it->second;
  }
  bool external(const std::string& c) const {
    const ColumnMetaRow* r = row(c);
    return r == nullptr || r->source_kind == "external";
  }
};

RuleColumns read_rule_columns(const CompiledRule& compiled, const ColumnMeta& meta) {
  RuleColumns out;
  out.conds = enumerate_conditions(compiled);
  std::set<std::string> names;
  for (const GateCondition& c : out.conds) names.insert(c.column);
  out.cols.assign(names.begin(), names.end());
  for (const std::string& c : out.cols) out.rows[c] = meta.by_logical(c);
  return out;
}

// The population's race ids, ascending and each once.
std::vector<std::string> population_ids(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The last-workout views are there only when their training tables are.
bool view_ready(sq::Connection& conn, const std::string& view) {
  if (view == "training_hanro_last" || view == "training_wood_last") return temp_object_exists(conn, "view", view);
  return true;
}

// A column's figures as the report writes them: over the period, over the
// sample, or unavailable (all zero).
struct ColumnStats {
  std::string scope = "unavailable";
  std::int64_t rows = 0, evaluable = 0, distinct = 0;
  json min = nullptr, max = nullptr;
  std::optional<std::pair<json, json>> observed;  // the sample's own min and max
};
using ColumnStatsMap = std::map<std::string, ColumnStats>;

// The columns of each view there is to read, by view.
std::map<std::string, std::vector<std::string>> columns_by_view(sq::Connection& conn, const RuleColumns& rc) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& c : rc.cols) {
    const ColumnMetaRow* row = rc.row(c);
    if (row == nullptr) continue;
    if (const auto v = view_of(*row); v && view_ready(conn, *v)) out[*v].push_back(c);
  }
  return out;
}

// The period query of one view's columns. The aggregates read the columns
// of subqueries that LIMIT -1 keeps from being flattened: a view's computed
// column, and then each column's evaluable test, are computed once per row,
// not once in every aggregate that names them.
struct ViewQuery {
  std::string aggregates;  // SELECT COUNT(*), then each column's counts, min and max
  std::string names;       // the physical columns, once each
  std::string tests;       // each column's evaluable flag, as trv_ev_<i>
  std::string per_row;     // each column's evaluable flag and value
  std::string rows;        // the population's rows of the view, as t
  std::vector<StatExprs> exprs;
  std::vector<const ColumnMetaRow*> metas;  // each column's catalogue row
  std::vector<std::string> physical;        // the physical columns, once each, ascending
  bool plain_values = true;  // each distinct value is the column itself
};

ViewQuery view_query(const std::string& view, const std::vector<std::string>& vcols, const RuleColumns& rc) {
  ViewQuery q;
  q.aggregates = "SELECT COUNT(*)";
  std::set<std::string> physical;
  for (const std::string& c : vcols) physical.insert(rc.row(c)->column);
  for (const std::string& p : physical) q.names += (q.names.empty() ? "t." : ", t.") + p + " AS " + p;
  q.physical.assign(physical.begin(), physical.end());
  for (std::size_t i = 0; i < vcols.size(); ++i) {
    const std::string col = "t." + rc.row(vcols[i])->column;
    StatExprs e = stat_exprs(*rc.row(vcols[i]));
    const std::string ev = "t.trv_ev_" + std::to_string(i);
    const std::string test = "CASE WHEN " + e.evaluable + " THEN 1 ELSE 0 END";
    q.tests += ", " + test + " AS trv_ev_" + std::to_string(i);
    q.aggregates += ", COALESCE(SUM(" + ev + "), 0), COUNT(DISTINCT CASE WHEN " + ev + " THEN " + e.value + " END)";
    if (e.min_max) {
      q.aggregates += ", MIN(CASE WHEN " + ev + " THEN " + col + " END), MAX(CASE WHEN " + ev + " THEN " + col + " END)";
    }
    q.plain_values = q.plain_values && e.value == col;
    q.per_row += (i == 0 ? "" : ", ") + test + ", " + e.value;
    q.exprs.push_back(std::move(e));
    q.metas.push_back(rc.row(vcols[i]));
  }
  // The population's rows by membership (its race ids are unique).
  q.rows = "(SELECT " + q.names + " FROM temp." + view +
           " AS t WHERE t.race_id IN (SELECT race_id FROM temp.gate_target) LIMIT -1) AS t";
  return q;
}

// The figures from the SQL aggregates, for values of any kind.
PeriodFigures aggregate_figures(sq::Connection& conn, const ViewQuery& q) {
  sq::Statement st = conn.prepare(q.aggregates + " FROM (SELECT " + q.names + q.tests + " FROM " + q.rows +
                                  " LIMIT -1) AS t");
  st.step();
  PeriodFigures out;
  out.rows = st.column_int64(0);
  int at = 1;
  for (const StatExprs& e : q.exprs) {
    ColumnFigures& f = out.columns.emplace_back();
    f.evaluable = st.column_int64(at++);
    f.distinct = st.column_int64(at++);
    if (e.min_max) {
      f.min = value_json(st.column_value(at++));
      f.max = value_json(st.column_value(at++));
    }
  }
  return out;
}

// Integer values are counted in one read of the rows; any other value, or
// a distinct value that is not the column itself, leaves the figures to the
// SQL aggregates.
PeriodFigures view_figures(sq::Connection& conn, const std::string& view, const ViewQuery& q, const PeriodRows* rows) {
  std::optional<PeriodFigures> figures;
  if (q.plain_values && rows != nullptr) figures = read_ahead_figures(*rows, view, q.physical, q.metas, q.exprs);
  if (q.plain_values && !figures) {
    figures = integer_figures(conn, "SELECT " + q.per_row + " FROM " + q.rows + " LIMIT -1", q.exprs);
  }
  return figures ? std::move(*figures) : aggregate_figures(conn, q);
}

// The period statistics of every column a view there is to read carries: one query per view.
ColumnStatsMap period_stats(sq::Connection& conn, const RuleColumns& rc, const PeriodRows* rows) {
  ColumnStatsMap out;
  for (const auto& [view, vcols] : columns_by_view(conn, rc)) {
    PeriodFigures figures = view_figures(conn, view, view_query(view, vcols, rc), rows);
    for (std::size_t i = 0; i < vcols.size(); ++i) {
      ColumnFigures& f = figures.columns[i];
      out[vcols[i]] = ColumnStats{"period", figures.rows, f.evaluable, f.distinct, std::move(f.min), std::move(f.max), {}};
    }
  }
  return out;
}

// The distinct observed values of a column over the population, up to its limit.
struct ValueDomain {
  std::string col_type;
  std::int64_t limit = 0;
  bool truncated = false;    // more values than the limit were there
  std::vector<json> values;  // ascending, at most `limit`
};
using DomainMap = std::map<std::string, ValueDomain>;

// The view to read a column's observed values from; nullopt for a column
// without a value domain or whose view is not there.
std::optional<std::string> domain_view(sq::Connection& conn, const ColumnMetaRow& row) {
  auto view = view_of(row);
  if (!view || std::find(DOMAIN_COL_TYPES.begin(), DOMAIN_COL_TYPES.end(), row.col_type) == DOMAIN_COL_TYPES.end()) {
    return std::nullopt;
  }
  if (null_means_value(row) && row.col_type != "category") return std::nullopt;
  if (!view_ready(conn, *view)) return std::nullopt;
  return view;
}

ValueDomain read_domain(sq::Connection& conn, const ColumnMetaRow& row, const std::string& view) {
  ValueDomain out;
  out.col_type = row.col_type;
  out.limit = row.col_type == "category" ? CATEGORY_VALUE_LIMIT : VALUE_DOMAIN_LIMIT;
  const StatExprs e = stat_exprs(row);
  sq::Statement st = conn.prepare("SELECT DISTINCT " + domain_expr(row) + " FROM temp." + view +
                                  " AS t JOIN temp.gate_target AS g ON g.race_id = t.race_id WHERE " + e.evaluable +
                                  " ORDER BY 1 LIMIT ?");
  st.bind(1, out.limit + 1);
  std::int64_t got = 0;
  while (st.step()) {
    ++got;
    if (st.is_null(0) || static_cast<std::int64_t>(out.values.size()) >= out.limit) continue;
    out.values.push_back(value_json(st.column_value(0)));
  }
  out.truncated = got > out.limit;
  return out;
}

// Observed values of the columns that carry an eq or in condition.
DomainMap value_domains(sq::Connection& conn, const RuleColumns& rc) {
  std::set<std::string> wanted;
  for (const GateCondition& c : rc.conds) {
    if ((c.cmp == "in" || c.cmp == "eq") && !c.transform) wanted.insert(c.column);
  }
  DomainMap out;
  for (const std::string& c : wanted) {
    const ColumnMetaRow* row = rc.row(c);
    if (row == nullptr) continue;
    if (const auto view = domain_view(conn, *row)) out.emplace(c, read_domain(conn, *row, *view));
  }
  return out;
}

// The observed values of a column when all of them were read, else nullptr.
const std::vector<json>* observed_values(const DomainMap& domains, const std::string& c) {
  const auto it = domains.find(c);
  return it == domains.end() || it->second.truncated ? nullptr : &it->second.values;
}

// What the sample checks of an equal-payout allocation: whether each race's
// board has enough ok cells, and none other, to share the stakes out.
struct AllocCheck {
  bool equal_payout = false;
  int bet_type = 0;
  std::string bet_name;
  std::int64_t upper = 0;  // the points the allocation needs at most
};

AllocCheck alloc_check(const CompiledRule& compiled) {
  AllocCheck out;
  const AllocationSpec& allocation = compiled.allocation;
  out.equal_payout = allocation.mode == AllocMode::equal_payout;
  out.bet_type = code_of(compiled.construction.bet_type);
  out.bet_name = std::string(name_of(compiled.construction.bet_type));
  if (!out.equal_payout) return out;
  // The points cap, and the budget's units when there is no target payout.
  const std::int64_t U = compiled.construction.U;
  out.upper = U;
  if (!allocation.payout && allocation.budget) {
    const mpz_class units = common::floor_div(*allocation.budget, mpz_class(100));
    if (units < U) out.upper = units.get_si();
  }
  return out;
}

bool board_carries(const OddsBoard& board, std::int64_t upper) {
  std::int64_t ok = 0;
  bool other = false;
  for (const auto& [combo, cell] : board.cells()) {
    if (cell.status == "ok") {
      ++ok;
    } else {
      other = true;
    }
  }
  return ok >= upper && !other;
}

// A supply column's figures over the sample.
struct SupplyCounts {
  std::int64_t rows = 0, evaluable = 0;
  std::set<std::string> distinct;
  std::optional<std::int64_t> lo, hi;  // over the whole-number values
};

// What the sample's races counted.
struct SampleCounts {
  std::int64_t looked = 0, available = 0;          // equal-payout boards looked at, and those that carry it
  std::vector<Counts> conds;                       // by condition
  std::vector<std::map<std::string, Counts>> cond_layers;  // by condition, then class layer
  std::set<std::string> layers;
  std::map<std::string, SupplyCounts> supply;
};

// What each sampled race reads beyond its race row.
struct SampleNeeds {
  bool entries = false, headcount = false;
};

SampleNeeds sample_needs(const RuleColumns& rc) {
  SampleNeeds out;
  out.headcount = rc.rows.count("headcount_at_sale") > 0;
  for (const std::string& c : rc.cols) {
    if (!rc.external(c) && !is_race_scope(*rc.row(c))) out.entries = true;
  }
  out.entries = out.entries || out.headcount;
  return out;
}

RaceRow sampled_race_row(EntrySource& entry_source, const std::string& rid) {
  std::optional<RaceRow> race = entry_source.race_row(rid);
  if (!race) throw GateError("races行なし: " + common::escape_text(rid) + "（母集団選定層の破れ）");
  return std::move(*race);
}

// A race's class code when it is a known one, else the unknown layer.
std::string class_layer(const RaceRow& race) {
  if (const auto it = race.find("class_code"); it != race.end()) {
    if (const auto* s = std::get_if<std::string>(&it->second);
        s != nullptr && std::find(CLASS_CODE_KNOWN.begin(), CLASS_CODE_KNOWN.end(), *s) != CLASS_CODE_KNOWN.end()) {
      return *s;
    }
  }
  return std::string(kUnknownLayer);
}

// The race's horses that were not withdrawn before the sale.
std::int64_t headcount_at_sale(EntrySource& entry_source, const std::string& rid, const std::vector<HorseRow>& entries) {
  const std::set<int> cancelled = entry_source.cancel_pre_umaban(rid);
  std::int64_t heads = 0;
  for (const HorseRow& h : entries) heads += cancelled.count(umaban_of(h)) ? 0 : 1;
  return heads;
}

// The rows a sampled race offers a column: the race row, or each entry for a horse column.
struct RaceTargets {
  const RaceRow& race;
  const std::vector<HorseRow>& entries;
  LazyBoards& boards;
  EvalCounters& counters;

  template <class Fn>
  void each(const ColumnMetaRow& row, const Fn& fn) const {
    const ColumnRead read = read_of(row);
    if (is_race_scope(row)) {
      fn(raw_value(row, read, race, nullptr, boards, counters));
    } else {
      for (const HorseRow& h : entries) fn(raw_value(row, read, race, &h, boards, counters));
    }
  }
};

void count_conditions(const RuleColumns& rc, const RaceTargets& targets, const std::string& layer, SampleCounts& out) {
  for (std::size_t i = 0; i < rc.conds.size(); ++i) {
    if (rc.external(rc.conds[i].column)) continue;
    targets.each(*rc.row(rc.conds[i].column), [&](const RawValue& raw) {
      const bool ok = raw.status == "ok";
      Counts& all = out.conds[i];
      Counts& by_layer = out.cond_layers[i][layer];
      ++all.total;
      ++by_layer.total;
      all.evaluable += ok;
      by_layer.evaluable += ok;
    });
  }
}

void count_supply(const RuleColumns& rc, const RaceTargets& targets, std::map<std::string, SupplyCounts>& supply) {
  for (auto& [c, sc] : supply) {
    targets.each(*rc.row(c), [&](const RawValue& raw) {
      ++sc.rows;
      if (raw.status != "ok") return;
      ++sc.evaluable;
      sc.distinct.insert(value_key(raw.value));
      if (const auto* i = std::get_if<std::int64_t>(&raw.value)) {
        sc.lo = sc.lo ? std::min(*sc.lo, *i) : *i;
        sc.hi = sc.hi ? std::max(*sc.hi, *i) : *i;
      }
    });
  }
}

// Counts the sample race by race.
class SampleCounter {
 public:
  SampleCounter(EntrySource& entry_source, OddsProvider& odds_provider, const RuleColumns& rc, const AllocCheck& alloc)
      : entry_source_(entry_source), odds_provider_(odds_provider), rc_(rc), alloc_(alloc), needs_(sample_needs(rc)) {
    counts_.conds.resize(rc.conds.size());
    counts_.cond_layers.resize(rc.conds.size());
    for (const std::string& c : rc.cols) {
      if (rc.row(c) != nullptr && rc.row(c)->source_kind == "supply") counts_.supply[c];
    }
  }

  void count_race(const std::string& rid) {
    RaceRow race = sampled_race_row(entry_source_, rid);
    const std::string layer = class_layer(race);
    counts_.layers.insert(layer);
    LazyBoards boards(odds_provider_, rid);
    if (alloc_.equal_payout) {
      ++counts_.looked;
      if (board_carries(boards.board(alloc_.bet_type), alloc_.upper)) ++counts_.available;
    }
    std::vector<HorseRow> entries;
    if (needs_.entries) entries = entry_source_.entries(rid);
    if (needs_.headcount) race["_headcount_at_sale"] = Value(headcount_at_sale(entry_source_, rid, entries));
    EvalCounters counters;
    const RaceTargets targets{race, entries, boards, counters};
    count_conditions(rc_, targets, layer, counts_);
    count_supply(rc_, targets, counts_.supply);
  }

  SampleCounts take() { return std::move(counts_); }

 private:
  EntrySource& entry_source_;
  OddsProvider& odds_provider_;
  const RuleColumns& rc_;
  const AllocCheck& alloc_;
  const SampleNeeds needs_;
  SampleCounts counts_;
};

SampleCounts count_sample(EntrySource& entry_source, OddsProvider& odds_provider, const RuleColumns& rc,
                          const AllocCheck& alloc, const std::vector<std::string>& sample) {
  SampleCounter counter(entry_source, odds_provider, rc, alloc);
  for (const std::string& rid : sample) counter.count_race(rid);
  return counter.take();
}

// A supply column's statistics from the sample: the frozen odds columns
// keep their physical domain as min and max beside the observed ones.
ColumnStats supply_stats(const std::string& c, const SupplyCounts& sc) {
  const json lo = sc.lo ? json(*sc.lo) : json(nullptr), hi = sc.hi ? json(*sc.hi) : json(nullptr);
  ColumnStats out{"sample", sc.rows, sc.evaluable, static_cast<std::int64_t>(sc.distinct.size()), lo, hi, {{lo, hi}}};
  if (const auto phys = kOddsPhysDomain.find(c); phys != kOddsPhysDomain.end()) {
    out.min = phys->second.lo;
    out.max = phys->second.hi;
  }
  return out;
}

// Supply statistics from the sample; every other column without any is unavailable.
void add_sample_stats(const RuleColumns& rc, const SampleCounts& counts, ColumnStatsMap& stats) {
  for (const auto& [c, sc] : counts.supply) stats[c] = supply_stats(c, sc);
  for (const std::string& c : rc.cols) stats.try_emplace(c);
}

struct GateWarning {
  std::string code, target;
  std::int64_t count = 0;
  std::string detail;
};
using Warnings = std::vector<GateWarning>;

struct ConditionVerdict {
  const GateCondition* cond;
  std::string verdict;
  Counts counts;
};

// Warnings on the run as a whole: an empty population, or boards that
// carried an equal-payout allocation in no sampled race.
void run_warnings(std::int64_t n_races, const AllocCheck& alloc, const SampleCounts& counts, Warnings& warnings) {
  if (n_races == 0) {
    warnings.push_back({"GATE_EMPTY_POPULATION", "population", 0,
                        "対象レース0件＝警告も統計も判定不能（母集団選定レポートを確認）"});
  }
  if (alloc.equal_payout && counts.looked > 0 && counts.available == 0) {
    warnings.push_back({"GATE_ALLOC_BOARD_MISSING", "allocation", counts.looked,
                        "⑥equal_payoutの" + alloc.bet_name + "の板がサンプル" + std::to_string(counts.looked) +
                            "レース全件で按分に足りない（ok組が点数上界" + std::to_string(alloc.upper) +
                            "未満／非okセルが混在＝全レースequalへ縮退する）"});
  }
}

// Warns of a range or band that misses the column's known min and max; true when one does.
bool range_warnings(const GateCondition& c, const ColumnMetaRow& row, const ColumnStats& st, Warnings& warnings) {
  if (!min_max_type(row.col_type) || c.transform || st.min.is_null() || st.max.is_null()) return false;
  const json& mn = st.min;
  const json& mx = st.max;
  const std::string word = kOddsPhysDomain.count(c.column) ? "凍結物理値域" : "期間実値域";
  const std::string range = word + "[" + plain(mn) + "," + plain(mx) + "]と交差しない";
  bool hit = false;
  if (c.cmp == "between" && (less(c.hi, mn) || less(mx, c.lo))) {
    hit = true;
    warnings.push_back({"GATE_BAND_OUT_OF_RANGE", c.cond_id, 1,
                        "列" + c.column + ": [" + plain(c.lo) + "," + plain(c.hi) + "]が" + range});
  }
  for (const auto& [lo, hi] : c.bands) {
    if (less_eq(hi, mn) || less(mx, lo)) {
      hit = true;
      warnings.push_back({"GATE_BAND_OUT_OF_RANGE", c.cond_id, 1,
                          "列" + c.column + ": 帯[" + plain(lo) + "," + plain(hi) + ")が" + range});
    }
  }
  return hit;
}

// The condition's values, canonical and each once, that no observed value equals, as literals.
std::vector<std::string> unseen_values(const GateCondition& c, std::string_view col_type, const std::vector<json>& seen) {
  std::vector<json> wanted_values;
  const json given = c.cmp == "in" ? c.values : json::array({c.value});
  for (const json& v : given) {
    const json canon = canon_value(v, col_type);
    if (std::none_of(wanted_values.begin(), wanted_values.end(), [&](const json& w) { return same_value(w, canon); })) {
      wanted_values.push_back(canon);
    }
  }
  std::vector<std::string> unseen;
  for (const json& w : wanted_values) {
    if (std::none_of(seen.begin(), seen.end(), [&](const json& s) { return same_value(s, w); })) {
      unseen.push_back(w.is_string() ? literal_text(w.get<std::string>()) : literal(w));
    }
  }
  return unseen;
}

// Warns of eq or in values the period never showed; true when there are any.
bool value_warnings(const GateCondition& c, const ColumnMetaRow& row, const ColumnStats& st,
                    const std::vector<json>* seen, Warnings& warnings) {
  if ((c.cmp != "in" && c.cmp != "eq") || c.transform || seen == nullptr || st.evaluable <= 0) return false;
  const std::vector<std::string> unseen = unseen_values(c, row.col_type, *seen);
  if (unseen.empty()) return false;
  std::string list = "[";
  for (std::size_t k = 0; k < unseen.size(); ++k) list += (k ? ", " : "") + unseen[k];
  list += "]";
  warnings.push_back({"GATE_VALUE_NOT_OBSERVED", c.cond_id, static_cast<std::int64_t>(unseen.size()),
                      "列" + c.column + ": 条件値" + list + "が対象期間の実在値（" + std::to_string(seen->size()) +
                          "種）に1件も無い"});
  return true;
}

// The verdict of a judged condition; the missing-value verdicts warn too.
std::string verdict_of(const GateCondition& c, const Counts& n, bool range_hit, bool value_hit, Warnings& warnings) {
  const std::int64_t missing = n.total - n.evaluable;
  if (n.total >= 1 && n.evaluable == 0) {
    warnings.push_back({"GATE_NEVER_EVALUABLE", c.cond_id, n.total,
                        "列" + c.column + ": サンプル" + std::to_string(n.total) + "件すべて評価不能"});
    return "never_evaluable";
  }
  if (2 * missing > n.total) {
    warnings.push_back({"GATE_HIGH_MISSING_RATE", c.cond_id, missing,
                        "列" + c.column + ": 評価不能" + std::to_string(missing) + "/" + std::to_string(n.total) +
                            "（50%超）"});
    return "high_missing";
  }
  if (range_hit) return "band_out_of_range";
  if (value_hit) return "value_not_observed";
  return "ok";
}

// Warns of a class whose every sampled row of the condition is missing.
void class_warnings(const GateCondition& c, const std::map<std::string, Counts>& layers, Warnings& warnings) {
  for (const auto& [layer, lc] : layers) {
    if (lc.total >= GATE_CLASS_MIN_ROWS && lc.evaluable == 0) {
      warnings.push_back({"GATE_CLASS_ALL_MISSING", c.cond_id, lc.total,
                          "列" + c.column + ": クラス" + layer + "の標本" + std::to_string(lc.total) +
                              "件がすべて評価不能（他のクラスでは評価できている＝この層のレースは全部見送りになる）"});
    }
  }
}

ConditionVerdict judge_condition(const RuleColumns& rc, std::size_t i, const ColumnStatsMap& stats,
                                 const DomainMap& domains, const SampleCounts& counts, Warnings& warnings) {
  const GateCondition& c = rc.conds[i];
  const Counts& n = counts.conds[i];
  if (rc.external(c.column)) return {&c, "not_judged_external", n};
  const ColumnMetaRow& row = *rc.row(c.column);
  const ColumnStats& st = stats.at(c.column);
  const bool range_hit = range_warnings(c, row, st, warnings);
  const bool value_hit = value_warnings(c, row, st, observed_values(domains, c.column), warnings);
  std::string verdict = verdict_of(c, n, range_hit, value_hit, warnings);
  if (verdict == "ok" && counts.layers.size() >= 2) class_warnings(c, counts.cond_layers[i], warnings);
  return {&c, std::move(verdict), n};
}

// Warns of a column that is all missing, or has one value only, over its statistics.
void column_warnings(const RuleColumns& rc, const ColumnStatsMap& stats, Warnings& warnings) {
  for (const std::string& c : rc.cols) {
    const ColumnStats& st = stats.at(c);
    if (st.scope == "unavailable") continue;
    if (st.rows > 0 && st.evaluable == 0) {
      warnings.push_back({"GATE_ALL_MISSING", "col:" + c, st.rows,
                          "対象" + std::to_string(st.rows) + "行すべて欠損（" + st.scope + "統計）"});
    } else if (st.evaluable > 0 && st.distinct == 1) {
      warnings.push_back({"GATE_CONSTANT_COLUMN", "col:" + c, st.evaluable,
                          "相異値数=1（欠損除く" + std::to_string(st.evaluable) + "行・" + st.scope + "統計）"});
    }
  }
}

// What the phases found, in the form the report is written from.
struct GateFindings {
  std::int64_t n_races = 0;
  std::vector<std::string> sample;
  AllocCheck alloc;
  ColumnStatsMap stats;
  DomainMap domains;
  SampleCounts counts;
  Warnings warnings;
  std::vector<ConditionVerdict> conditions;
};

// Warnings and verdicts, in the report's order: the run's, each condition's, each column's.
void judge(const RuleColumns& rc, GateFindings& f) {
  run_warnings(f.n_races, f.alloc, f.counts, f.warnings);
  for (std::size_t i = 0; i < rc.conds.size(); ++i) {
    f.conditions.push_back(judge_condition(rc, i, f.stats, f.domains, f.counts, f.warnings));
  }
  column_warnings(rc, f.stats, f.warnings);
}

json stats_json(const ColumnStats& s) {
  json out{{"scope", s.scope},       {"n_rows", s.rows}, {"n_evaluable", s.evaluable},
           {"n_distinct", s.distinct}, {"min", s.min},     {"max", s.max}};
  if (s.observed) {
    out["observed_min"] = s.observed->first;
    out["observed_max"] = s.observed->second;
  }
  return out;
}

json domain_json(const ValueDomain& d) {
  return json{{"col_type", d.col_type},
              {"n_observed", static_cast<std::int64_t>(d.values.size())},
              {"truncated", d.truncated},
              {"limit", d.limit}};
}

json warning_json(const GateWarning& w) {
  return json{{"code", w.code}, {"target", w.target}, {"count", w.count}, {"detail", w.detail}};
}

json condition_json(const ConditionVerdict& v) {
  const GateCondition& c = *v.cond;
  return json{{"cond_id", c.cond_id}, {"element", c.element},         {"column", c.column},
              {"verdict", v.verdict}, {"n_total", v.counts.total}, {"n_evaluable", v.counts.evaluable}};
}

json report_json(const CompiledRule& compiled, const RuleColumns& rc, const GateFindings& f) {
  json columns = json::object(), value_domains = json::object(), conditions = json::array(),
       warnings = json::array(), approx = json::array();
  for (const auto& [c, st] : f.stats) columns[c] = stats_json(st);
  for (const auto& [c, d] : f.domains) value_domains[c] = domain_json(d);
  for (const ConditionVerdict& v : f.conditions) conditions.push_back(condition_json(v));
  for (const GateWarning& w : f.warnings) warnings.push_back(warning_json(w));
  for (const std::string& c : rc.cols) {
    if (rc.row(c) != nullptr && rc.row(c)->asof_note == "race_time_value") approx.push_back(c);
  }
  const auto when_equal_payout = [&](std::int64_t v) { return f.alloc.equal_payout ? json(v) : json(nullptr); };
  return json{{"gate_report_version", GATE_REPORT_VERSION},
              {"rule_hash", compiled.rule_hash},
              {"mode", std::string(name_of(compiled.allocation.mode))},
              {"column_meta_version", compiled.column_meta_version},
              {"n_races", f.n_races},
              {"sample_races", static_cast<std::int64_t>(f.sample.size())},
              {"sample_first_race", f.sample.empty() ? json(nullptr) : json(f.sample.front())},
              {"sample_last_race", f.sample.empty() ? json(nullptr) : json(f.sample.back())},
              {"asof_approx_columns", approx},
              {"alloc_board_sample", when_equal_payout(f.counts.looked)},
              {"alloc_board_available", when_equal_payout(f.counts.available)},
              {"alloc_points_upper", when_equal_payout(f.alloc.upper)},
              {"value_domains", value_domains},
              {"columns", columns},
              {"conditions", conditions},
              {"warnings", warnings}};
}

}  // namespace

json build_gate_report(sq::Connection& conn, const CompiledRule& compiled, const ColumnMeta& meta,
                       EntrySource& entry_source, OddsProvider& odds_provider, const std::vector<std::string>& race_ids,
                       std::int64_t sample_limit, const PeriodRows* period_rows) {
  const RuleColumns rc = read_rule_columns(compiled, meta);
  const std::vector<std::string> ids = population_ids(race_ids);
  GateTarget target(conn, ids);
  GateFindings f;
  f.n_races = static_cast<std::int64_t>(ids.size());
  f.stats = period_stats(conn, rc, period_rows);
  f.domains = value_domains(conn, rc);
  f.sample = equal_interval_sample(ids, sample_limit);
  f.alloc = alloc_check(compiled);
  f.counts = count_sample(entry_source, odds_provider, rc, f.alloc, f.sample);
  add_sample_stats(rc, f.counts, f.stats);
  judge(rc, f);
  return report_json(compiled, rc, f);
}

}  // namespace trv::engine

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

json stats_record(std::string scope, std::int64_t rows, std::int64_t evaluable, std::int64_t distinct, json min,
                  json max) {
  return json{{"scope", std::move(scope)}, {"n_rows", rows},         {"n_evaluable", evaluable},
              {"n_distinct", distinct},    {"min", std::move(min)}, {"max", std::move(max)}};
}

json warning(std::string code, std::string target, std::int64_t count, std::string detail) {
  return json{{"code", std::move(code)}, {"target", std::move(target)}, {"count", count}, {"detail", std::move(detail)}};
}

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

// The figures from one read of the rows of `sql` (each column's evaluable
// flag, 0 or 1, then its value), worked out here while every value that
// counts is an INTEGER: integers compare by value alone, as in SQLite.
// nullopt as soon as another kind of value counts, or on any failure; the
// SQL aggregates then decide.
std::optional<PeriodFigures> integer_figures(sq::Connection& conn, const std::string& sql,
                                             const std::vector<StatExprs>& exprs) {
  const std::size_t n = exprs.size();
  struct Acc {
    std::int64_t evaluable = 0;
    std::unordered_set<std::int64_t> seen;
    std::int64_t min = 0, max = 0;
  };
  std::vector<Acc> acc(n);
  PeriodFigures out;
  try {
    sq::Statement st = conn.prepare(sql);
    sqlite3_stmt* h = st.handle();
    while (st.step()) {
      ++out.rows;
      for (std::size_t i = 0; i < n; ++i) {
        if (sqlite3_column_int64(h, static_cast<int>(2 * i)) == 0) continue;
        Acc& a = acc[i];
        ++a.evaluable;
        sqlite3_value* v = sqlite3_column_value(h, static_cast<int>(2 * i + 1));
        const int type = sqlite3_value_type(v);
        if (type == SQLITE_NULL) continue;
        if (type != SQLITE_INTEGER) return std::nullopt;
        const std::int64_t x = sqlite3_value_int64(v);
        if (a.seen.empty()) {
          a.min = a.max = x;
        } else {
          a.min = std::min(a.min, x);
          a.max = std::max(a.max, x);
        }
        a.seen.insert(x);
      }
    }
  } catch (const sq::SqliteError&) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < n; ++i) {
    ColumnFigures& f = out.columns.emplace_back();
    f.evaluable = acc[i].evaluable;
    f.distinct = static_cast<std::int64_t>(acc[i].seen.size());
    if (exprs[i].min_max && !acc[i].seen.empty()) {
      f.min = value_json(sq::Value{acc[i].min});
      f.max = value_json(sq::Value{acc[i].max});
    }
  }
  return out;
}

}  // namespace

json build_gate_report(sq::Connection& conn, const CompiledRule& compiled, const ColumnMeta& meta,
                       EntrySource& entry_source, OddsProvider& odds_provider, const std::vector<std::string>& race_ids,
                       std::int64_t sample_limit) {
  const std::vector<GateCondition> conds = enumerate_conditions(compiled);
  std::set<std::string> col_set;
  for (const GateCondition& c : conds) col_set.insert(c.column);
  const std::vector<std::string> cols(col_set.begin(), col_set.end());
  std::map<std::string, const ColumnMetaRow*> rows;
  for (const std::string& c : cols) rows[c] = meta.by_logical(c);
  const auto is_external = [&](const std::string& c) { return rows[c] == nullptr || rows[c]->source_kind == "external"; };

  std::vector<std::string> ids = race_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto n_races = static_cast<std::int64_t>(ids.size());
  GateTarget target(conn, ids);

  const auto view_ready = [&](const std::string& view) {
    if (view == "training_hanro_last" || view == "training_wood_last") return temp_object_exists(conn, "view", view);
    return true;
  };

  // Period statistics: one query per view.
  json columns = json::object();
  std::map<std::string, std::vector<std::string>> by_view;
  for (const std::string& c : cols) {
    if (rows[c] == nullptr) continue;
    if (const auto v = view_of(*rows[c]); v && view_ready(*v)) by_view[*v].push_back(c);
  }
  for (const auto& [view, vcols] : by_view) {
    // The aggregates read the columns of subqueries that LIMIT -1 keeps from
    // being flattened: a view's computed column, and then each column's
    // evaluable test, are computed once per row, not once in every
    // aggregate that names them.
    std::string sql = "SELECT COUNT(*)";
    std::vector<StatExprs> exprs;
    std::set<std::string> physical;
    for (const std::string& c : vcols) physical.insert(rows[c]->column);
    std::string names;
    for (const std::string& p : physical) names += (names.empty() ? "t." : ", t.") + p + " AS " + p;
    std::string tests;
    std::string per_row;  // each column's evaluable flag and value
    bool plain_values = true;
    for (std::size_t i = 0; i < vcols.size(); ++i) {
      const StatExprs e = stat_exprs(*rows[vcols[i]]);
      const std::string ev = "t.trv_ev_" + std::to_string(i);
      const std::string test = "CASE WHEN " + e.evaluable + " THEN 1 ELSE 0 END";
      tests += ", " + test + " AS trv_ev_" + std::to_string(i);
      sql += ", COALESCE(SUM(" + ev + "), 0), COUNT(DISTINCT CASE WHEN " + ev + " THEN " + e.value + " END)";
      if (e.min_max) {
        const std::string col = "t." + rows[vcols[i]]->column;
        sql += ", MIN(CASE WHEN " + ev + " THEN " + col + " END), MAX(CASE WHEN " + ev + " THEN " + col + " END)";
      }
      plain_values = plain_values && e.value == "t." + rows[vcols[i]]->column;
      per_row += (i == 0 ? "" : ", ") + test + ", " + e.value;
      exprs.push_back(e);
    }
    // The population's rows by membership (its race ids are unique).
    const std::string rows_sql = "(SELECT " + names + " FROM temp." + view +
                                 " AS t WHERE t.race_id IN (SELECT race_id FROM temp.gate_target) LIMIT -1) AS t";
    // Integer values are counted in one read of the rows; any other value,
    // or a distinct value that is not the column itself, leaves the figures
    // to the SQL aggregates.
    std::optional<PeriodFigures> figures;
    if (plain_values) figures = integer_figures(conn, "SELECT " + per_row + " FROM " + rows_sql + " LIMIT -1", exprs);
    if (!figures) {
      sq::Statement st = conn.prepare(sql + " FROM (SELECT " + names + tests + " FROM " + rows_sql + " LIMIT -1) AS t");
      st.step();
      figures.emplace();
      figures->rows = st.column_int64(0);
      int at = 1;
      for (std::size_t i = 0; i < vcols.size(); ++i) {
        ColumnFigures& f = figures->columns.emplace_back();
        f.evaluable = st.column_int64(at++);
        f.distinct = st.column_int64(at++);
        if (exprs[i].min_max) {
          f.min = value_json(st.column_value(at++));
          f.max = value_json(st.column_value(at++));
        }
      }
    }
    for (std::size_t i = 0; i < vcols.size(); ++i) {
      const ColumnFigures& f = figures->columns[i];
      columns[vcols[i]] = stats_record("period", figures->rows, f.evaluable, f.distinct, f.min, f.max);
    }
  }

  // Observed values of the columns that carry an eq or in condition.
  json value_domains = json::object();
  std::map<std::string, std::vector<json>> observed;
  {
    std::set<std::string> wanted;
    for (const GateCondition& c : conds) {
      if ((c.cmp == "in" || c.cmp == "eq") && !c.transform) wanted.insert(c.column);
    }
    for (const std::string& c : wanted) {
      const ColumnMetaRow* row = rows[c];
      if (row == nullptr) continue;
      const auto view = view_of(*row);
      if (!view || std::find(DOMAIN_COL_TYPES.begin(), DOMAIN_COL_TYPES.end(), row->col_type) == DOMAIN_COL_TYPES.end()) {
        continue;
      }
      if (null_means_value(*row) && row->col_type != "category") continue;
      if (!view_ready(*view)) continue;
      const std::int64_t limit = row->col_type == "category" ? CATEGORY_VALUE_LIMIT : VALUE_DOMAIN_LIMIT;
      const StatExprs e = stat_exprs(*row);
      sq::Statement st = conn.prepare("SELECT DISTINCT " + domain_expr(*row) + " FROM temp." + *view +
                                      " AS t JOIN temp.gate_target AS g ON g.race_id = t.race_id WHERE " +
                                      e.evaluable + " ORDER BY 1 LIMIT ?");
      st.bind(1, limit + 1);
      std::int64_t got = 0;
      std::vector<json> values;
      while (st.step()) {
        ++got;
        if (st.is_null(0) || static_cast<std::int64_t>(values.size()) >= limit) continue;
        values.push_back(value_json(st.column_value(0)));
      }
      value_domains[c] = json{{"col_type", row->col_type},
                              {"n_observed", static_cast<std::int64_t>(values.size())},
                              {"truncated", got > limit},
                              {"limit", limit}};
      if (got <= limit) observed[c] = std::move(values);
    }
  }

  // The sample.
  const std::vector<std::string> sample = equal_interval_sample(ids, sample_limit);
  const AllocationSpec& allocation = compiled.allocation;
  const bool equal_payout = allocation.mode == AllocMode::equal_payout;
  const std::string bt_name(name_of(compiled.construction.bet_type));
  json alloc_sample = nullptr, alloc_available = nullptr, alloc_upper = nullptr;
  const int bet_type = code_of(compiled.construction.bet_type);
  std::int64_t upper = 0;
  if (equal_payout) {
    // The points cap, and the budget's units when there is no target payout.
    const std::int64_t U = compiled.construction.U;
    upper = U;
    if (!allocation.payout && allocation.budget) {
      const mpz_class units = common::floor_div(*allocation.budget, mpz_class(100));
      if (units < U) upper = units.get_si();
    }
    alloc_upper = upper;
  }
  std::int64_t looked = 0, available = 0;
  bool need_entries = false, need_headcount = col_set.count("headcount_at_sale") > 0;
  for (const std::string& c : cols) {
    if (!is_external(c) && !is_race_scope(*rows[c])) need_entries = true;
  }
  need_entries = need_entries || need_headcount;
  std::vector<Counts> cond_counts(conds.size());
  std::vector<std::map<std::string, Counts>> cond_layers(conds.size());
  std::set<std::string> layers_seen;
  struct SupplyCounts {
    std::int64_t rows = 0, evaluable = 0;
    std::set<std::string> distinct;
    std::optional<std::int64_t> lo, hi;  // over the whole-number values
  };
  std::map<std::string, SupplyCounts> supply;
  for (const std::string& c : cols) {
    if (rows[c] != nullptr && rows[c]->source_kind == "supply") supply[c];
  }
  for (const std::string& rid : sample) {
    std::optional<RaceRow> race = entry_source.race_row(rid);
    if (!race) throw GateError("races行なし: " + common::escape_text(rid) + "（母集団選定層の破れ）");
    std::string layer(kUnknownLayer);
    if (const auto it = race->find("class_code"); it != race->end()) {
      if (const auto* s = std::get_if<std::string>(&it->second);
          s != nullptr && std::find(CLASS_CODE_KNOWN.begin(), CLASS_CODE_KNOWN.end(), *s) != CLASS_CODE_KNOWN.end()) {
        layer = *s;
      }
    }
    layers_seen.insert(layer);
    LazyBoards boards(odds_provider, rid);
    if (equal_payout) {
      ++looked;
      const OddsBoard& board = boards.board(bet_type);
      std::int64_t ok = 0;
      bool other = false;
      for (const auto& [combo, cell] : board.cells()) {
        if (cell.status == "ok") {
          ++ok;
        } else {
          other = true;
        }
      }
      if (ok >= upper && !other) ++available;
    }
    std::vector<HorseRow> entries;
    if (need_entries) entries = entry_source.entries(rid);
    if (need_headcount) {
      const std::set<int> cancelled = entry_source.cancel_pre_umaban(rid);
      std::int64_t heads = 0;
      for (const HorseRow& h : entries) heads += cancelled.count(umaban_of(h)) ? 0 : 1;
      (*race)["_headcount_at_sale"] = Value(heads);
    }
    EvalCounters counters;
    const auto each_target = [&](const ColumnMetaRow& row, const auto& fn) {
      if (is_race_scope(row)) {
        fn(raw_value(row, *race, nullptr, boards, counters));
      } else {
        for (const HorseRow& h : entries) fn(raw_value(row, *race, &h, boards, counters));
      }
    };
    for (std::size_t i = 0; i < conds.size(); ++i) {
      if (is_external(conds[i].column)) continue;
      each_target(*rows[conds[i].column], [&](const RawValue& raw) {
        const bool ok = raw.status == "ok";
        Counts& all = cond_counts[i];
        Counts& by_layer = cond_layers[i][layer];
        ++all.total;
        ++by_layer.total;
        all.evaluable += ok;
        by_layer.evaluable += ok;
      });
    }
    for (auto& [c, sc] : supply) {
      each_target(*rows[c], [&](const RawValue& raw) {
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
  if (equal_payout) {
    alloc_sample = looked;
    alloc_available = available;
  }

  // Supply statistics from the sample; every other column without any is unavailable.
  for (const auto& [c, sc] : supply) {
    const json lo = sc.lo ? json(*sc.lo) : json(nullptr), hi = sc.hi ? json(*sc.hi) : json(nullptr);
    json rec;
    if (const auto phys = kOddsPhysDomain.find(c); phys != kOddsPhysDomain.end()) {
      rec = stats_record("sample", sc.rows, sc.evaluable, static_cast<std::int64_t>(sc.distinct.size()), phys->second.lo,
                         phys->second.hi);
    } else {
      rec = stats_record("sample", sc.rows, sc.evaluable, static_cast<std::int64_t>(sc.distinct.size()), lo, hi);
    }
    rec["observed_min"] = lo;
    rec["observed_max"] = hi;
    columns[c] = rec;
  }
  for (const std::string& c : cols) {
    if (!columns.contains(c)) columns[c] = stats_record("unavailable", 0, 0, 0, nullptr, nullptr);
  }

  // Warnings and verdicts.
  json warnings = json::array();
  json conditions = json::array();
  if (n_races == 0) {
    warnings.push_back(warning("GATE_EMPTY_POPULATION", "population", 0,
                               "対象レース0件＝警告も統計も判定不能（母集団選定レポートを確認）"));
  }
  if (equal_payout && looked > 0 && available == 0) {
    warnings.push_back(warning("GATE_ALLOC_BOARD_MISSING", "allocation", looked,
                               "⑥equal_payoutの" + bt_name + "の板がサンプル" + std::to_string(looked) +
                                   "レース全件で按分に足りない（ok組が点数上界" + std::to_string(upper) +
                                   "未満／非okセルが混在＝全レースequalへ縮退する）"));
  }
  for (std::size_t i = 0; i < conds.size(); ++i) {
    const GateCondition& c = conds[i];
    const ColumnMetaRow* row = rows[c.column];
    const json& st = columns[c.column];
    const bool external = is_external(c.column);
    bool range_hit = false, value_hit = false;
    if (!external && min_max_type(row->col_type) && !c.transform && !st["min"].is_null() && !st["max"].is_null()) {
      const json& mn = st["min"];
      const json& mx = st["max"];
      const std::string word = kOddsPhysDomain.count(c.column) ? "凍結物理値域" : "期間実値域";
      const std::string range = word + "[" + plain(mn) + "," + plain(mx) + "]と交差しない";
      if (c.cmp == "between" && (less(c.hi, mn) || less(mx, c.lo))) {
        range_hit = true;
        warnings.push_back(warning("GATE_BAND_OUT_OF_RANGE", c.cond_id, 1,
                                   "列" + c.column + ": [" + plain(c.lo) + "," + plain(c.hi) + "]が" + range));
      }
      for (const auto& [lo, hi] : c.bands) {
        if (less_eq(hi, mn) || less(mx, lo)) {
          range_hit = true;
          warnings.push_back(warning("GATE_BAND_OUT_OF_RANGE", c.cond_id, 1,
                                     "列" + c.column + ": 帯[" + plain(lo) + "," + plain(hi) + ")が" + range));
        }
      }
    }
    if (!external && (c.cmp == "in" || c.cmp == "eq") && !c.transform && observed.count(c.column) &&
        st["n_evaluable"].get<std::int64_t>() > 0) {
      const std::vector<json>& seen = observed[c.column];
      std::vector<json> wanted_values;
      const json given = c.cmp == "in" ? c.values : json::array({c.value});
      for (const json& v : given) {
        const json canon = canon_value(v, row->col_type);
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
      if (!unseen.empty()) {
        value_hit = true;
        std::string list = "[";
        for (std::size_t k = 0; k < unseen.size(); ++k) list += (k ? ", " : "") + unseen[k];
        list += "]";
        warnings.push_back(warning("GATE_VALUE_NOT_OBSERVED", c.cond_id, static_cast<std::int64_t>(unseen.size()),
                                   "列" + c.column + ": 条件値" + list + "が対象期間の実在値（" +
                                       std::to_string(seen.size()) + "種）に1件も無い"));
      }
    }
    const Counts& n = cond_counts[i];
    const std::int64_t missing = n.total - n.evaluable;
    std::string verdict;
    if (external) {
      verdict = "not_judged_external";
    } else if (n.total >= 1 && n.evaluable == 0) {
      verdict = "never_evaluable";
      warnings.push_back(warning("GATE_NEVER_EVALUABLE", c.cond_id, n.total,
                                 "列" + c.column + ": サンプル" + std::to_string(n.total) + "件すべて評価不能"));
    } else if (2 * missing > n.total) {
      verdict = "high_missing";
      warnings.push_back(warning("GATE_HIGH_MISSING_RATE", c.cond_id, missing,
                                 "列" + c.column + ": 評価不能" + std::to_string(missing) + "/" +
                                     std::to_string(n.total) + "（50%超）"));
    } else if (range_hit) {
      verdict = "band_out_of_range";
    } else if (value_hit) {
      verdict = "value_not_observed";
    } else {
      verdict = "ok";
    }
    if (verdict == "ok" && layers_seen.size() >= 2) {
      for (const auto& [layer, lc] : cond_layers[i]) {
        if (lc.total >= GATE_CLASS_MIN_ROWS && lc.evaluable == 0) {
          warnings.push_back(warning("GATE_CLASS_ALL_MISSING", c.cond_id, lc.total,
                                     "列" + c.column + ": クラス" + layer + "の標本" + std::to_string(lc.total) +
                                         "件がすべて評価不能（他のクラスでは評価できている＝この層のレースは全部見送りになる）"));
        }
      }
    }
    conditions.push_back(json{{"cond_id", c.cond_id}, {"element", c.element},   {"column", c.column},
                              {"verdict", verdict},   {"n_total", n.total},     {"n_evaluable", n.evaluable}});
  }
  for (const std::string& c : cols) {
    const json& st = columns[c];
    if (st["scope"] == "unavailable") continue;
    const std::int64_t n_rows = st["n_rows"].get<std::int64_t>();
    const std::int64_t ev = st["n_evaluable"].get<std::int64_t>();
    const std::string scope = st["scope"].get<std::string>();
    if (n_rows > 0 && ev == 0) {
      warnings.push_back(warning("GATE_ALL_MISSING", "col:" + c, n_rows,
                                 "対象" + std::to_string(n_rows) + "行すべて欠損（" + scope + "統計）"));
    } else if (ev > 0 && st["n_distinct"].get<std::int64_t>() == 1) {
      warnings.push_back(warning("GATE_CONSTANT_COLUMN", "col:" + c, ev,
                                 "相異値数=1（欠損除く" + std::to_string(ev) + "行・" + scope + "統計）"));
    }
  }

  json approx = json::array();
  for (const std::string& c : cols) {
    if (rows[c] != nullptr && rows[c]->asof_note == "race_time_value") approx.push_back(c);
  }
  return json{{"gate_report_version", GATE_REPORT_VERSION},
              {"rule_hash", compiled.rule_hash},
              {"mode", std::string(name_of(allocation.mode))},
              {"column_meta_version", compiled.column_meta_version},
              {"n_races", n_races},
              {"sample_races", static_cast<std::int64_t>(sample.size())},
              {"sample_first_race", sample.empty() ? json(nullptr) : json(sample.front())},
              {"sample_last_race", sample.empty() ? json(nullptr) : json(sample.back())},
              {"asof_approx_columns", approx},
              {"alloc_board_sample", alloc_sample},
              {"alloc_board_available", alloc_available},
              {"alloc_points_upper", alloc_upper},
              {"value_domains", value_domains},
              {"columns", columns},
              {"conditions", conditions},
              {"warnings", warnings}};
}

}  // namespace trv::engine

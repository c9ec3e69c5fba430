/*
 * Turns settled race records into a confidence block for the recovery rate. Records are parsed
 * into outcomes, reduced to one stake and return pair per race, and resampled with replacement.
 * The sorted resample ratios then give the two interval ends. The units digest and the seed
 * material tie the result to its inputs, so the same units, header and settings reproduce the same
 * block. Ratios stay integer fractions until the final conversion to basis points, and a broken
 * premise throws instead of yielding a doubtful interval.
 */
#include "engine/backtest/bootstrap.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>

#include "common/hash.hpp"
#include "engine/base/fail_loud.hpp"
#include "engine/base/value_text.hpp"
#include "engine/backtest/mt19937.hpp"

namespace trv::engine {

using common::json;

namespace {

constexpr std::string_view kDecided[] = {"hit", "miss"};

// Widens to 128 bits because the signed and unsigned 64-bit ranges together fit no 64-bit type.
__int128 integer_value(const json& v) {
  return v.is_number_unsigned() ? static_cast<__int128>(v.get<std::uint64_t>())
                                : static_cast<__int128>(v.get<std::int64_t>());
}

// Type-strict equality of spec values: 50 is not 50.0 and not true.
bool strict_equal(const json& a, const json& b) {
  // JSON keeps signed and unsigned integers as different types, so a parsed 50 (unsigned) and the
  // constant 50 (signed) would fail the type comparison below. Integers are therefore compared by
  // value first.
  if (a.is_number_integer() || b.is_number_integer()) {
    return a.is_number_integer() && b.is_number_integer() && integer_value(a) == integer_value(b);
  }
  return a.type() == b.type() && a == b;
}

// Gives nullptr both for a missing key and for a non-object. A key that holds JSON null still
// gives a pointer, so callers that treat null as absent must test for it. The pointer refers into
// `obj` and must not outlive it.
const json* find(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The fallback applies only when the key is absent. A value of another kind is rendered as text
// and left for the caller's comparison to reject.
std::string text_or(const json& spec, std::string_view key, std::string_view fallback) {
  const json* v = find(spec, key);
  if (v == nullptr) return std::string(fallback);
  return plain(*v);
}

// An integer setting of `spec`; a value that is no integer fails with `identifier`.
std::int64_t int_or(const json& spec, std::string_view key, std::int64_t fallback, const char* identifier) {
  const json* v = find(spec, key);
  if (v == nullptr) return fallback;
  // An unsigned value above the signed maximum, such as 9223372036854775808, would wrap to a
  // negative number in get<int64_t>, so it is refused like a non-integer. A null setting is
  // refused too; only an absent key takes the fallback.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    return v->get<std::int64_t>();
  }
  throw FailLoud(identifier, std::string(key) + "='" + plain(*v) + "' は整数でない");
}

std::string hex16(const std::string& digest) { return digest.substr(0, 16); }

// A ratio of return to stake. The comparison and both roundings rely on the positive denominator.
struct Frac {
  std::int64_t num;
  std::int64_t den;  // > 0
};

// Cross-multiplies instead of dividing, so no precision is lost: 3/2 < 5/3 because 3*3 = 9 is less
// than 5*2 = 10. This keeps the order only while both denominators are positive, and the 128-bit
// products cannot overflow.
bool frac_less(const Frac& a, const Frac& b) {
  return static_cast<__int128>(a.num) * b.den < static_cast<__int128>(b.num) * a.den;
}

// The gcd is zero only for 0/0, which is returned as it is to avoid dividing by zero. A zero
// return over 500 becomes 0/1.
Frac reduced(std::int64_t num, std::int64_t den) {
  const std::int64_t g = std::gcd(num, den);
  return g == 0 ? Frac{num, den} : Frac{num / g, den / g};
}

// Integer division truncates toward zero, so a negative inexact quotient is lowered by one to make
// it a true floor. 2/3 gives 20000/3, hence 6666.
std::int64_t floor_bp(const Frac& f) {
  const __int128 v = static_cast<__int128>(f.num) * BP_SCALE;
  __int128 q = v / f.den;
  if ((v % f.den != 0) && (v < 0)) --q;
  return static_cast<std::int64_t>(q);
}

// Mirror of floor_bp: a positive inexact quotient is raised by one, so 2/3 gives 6667, while an
// exact 3/2 stays 15000.
std::int64_t ceil_bp(const Frac& f) {
  const __int128 v = static_cast<__int128>(f.num) * BP_SCALE;
  __int128 q = v / f.den;
  if ((v % f.den != 0) && (v > 0)) ++q;
  return static_cast<std::int64_t>(q);
}

json exact(const Frac& f) { return json::array({f.num, f.den}); }

std::int64_t add_checked(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) throw common::ValueError("bootstrap sums beyond 64 bits");
  return out;
}

}  // namespace

// Holds no min_units; compute_confidence checks that setting separately against its own constant.
json frozen_spec() {
  return json{{"statistic", STATISTIC}, {"method", METHOD}, {"alpha_x1000", ALPHA_X1000}, {"B", B_DEFAULT}};
}

// The race id and each settlement's status, stake and return are required, and a missing one
// throws. The ledger and the settlements array are optional: without them the mode stays unset,
// the flags empty and the list of rows empty.
RaceOutcome race_outcome_from_json(const json& record) {
  const auto text = [](const json& v, const char* what) {
    if (!v.is_string()) throw common::ValueError(std::string("race record: ") + what + " is not text");
    return v.get<std::string>();
  };
  const auto integer = [](const json& v, const char* what) {
    if (!v.is_number_integer()) throw common::ValueError(std::string("race record: ") + what + " is not an integer");
    return v.get<std::int64_t>();
  };
  RaceOutcome out;
  out.race_id = text(record.at("race_id"), "race_id");
  if (const json* ledger = find(record, "ledger"); ledger != nullptr && ledger->is_object()) {
    if (const json* m = find(*ledger, "mode"); m != nullptr && !m->is_null()) out.ledger_mode = text(*m, "ledger mode");
    if (const json* f = find(*ledger, "degrade_flags"); f != nullptr && !f->is_null()) out.degrade_flags = text(*f, "degrade_flags");
  }
  if (const json* rows = find(record, "settlements"); rows != nullptr && rows->is_array()) {
    for (const json& row : *rows) {
      SettlementOutcome s;
      const json* m = find(row, "mode");
      // A missing or null mode becomes empty text, which build_units then passes over for any
      // non-empty mode.
      s.mode = m == nullptr || m->is_null() ? "" : text(*m, "settlement mode");
      s.settle_status = text(row.at("settle_status"), "settle_status");
      s.stake_yen = integer(row.at("stake_yen"), "stake_yen");
      s.return_yen = integer(row.at("return_yen"), "return_yen");
      out.settlements.push_back(std::move(s));
    }
  }
  return out;
}

// Keeps the order of the records and does not sort; confidence_from_units later rejects units that
// are not in strictly ascending race id order.
UnitsSummary build_units(std::span<const RaceOutcome> races, std::string_view mode) {
  UnitsSummary out;
  for (const RaceOutcome& rec : races) {
    // Only a ledger mode that is present and different excludes the race. Without one, the rows'
    // own modes decide.
    if (rec.ledger_mode && *rec.ledger_mode != mode) continue;
    bool optimistic = false;
    std::string_view flags = rec.degrade_flags;
    while (!flags.empty()) {
      const std::size_t comma = flags.find(',');
      // Compares whole entries, so a longer flag that merely contains this text does not match.
      // For the last entry `comma` is npos and substr takes the rest.
      if (flags.substr(0, comma) == "optimistic_final_odds") optimistic = true;
      flags = comma == std::string_view::npos ? std::string_view() : flags.substr(comma + 1);
    }
    if (optimistic) continue;
    std::int64_t S = 0, R = 0;
    for (const SettlementOutcome& row : rec.settlements) {
      if (row.mode != mode) continue;
      const bool decided = row.settle_status == kDecided[0] || row.settle_status == kDecided[1];
      // The status is checked only for rows of the requested mode. A refunded row passes the check
      // but adds neither to the sums nor to the bet count.
      if (!decided && row.settle_status != "refunded") {
        throw FailLoud("CI_SETTLE_STATUS_DOMAIN", "未知のsettle_status: '" + row.settle_status + "' @ " + rec.race_id +
                                                      "（値域=['hit', 'miss', 'refunded']・§3.2-4）");
      }
      if (!decided) continue;
      ++out.n_decided_bets;
      S = add_checked(S, row.stake_yen);
      R = add_checked(R, row.return_yen);
    }
    out.sum_stake_yen = add_checked(out.sum_stake_yen, S);
    out.sum_return_yen = add_checked(out.sum_return_yen, R);
    // A race with no decided stake gives no unit, since a resample made only of such races would
    // have a zero denominator. Its decided bets still count in n_decided_bets and the totals.
    if (S > 0) out.units.push_back(Unit{rec.race_id, S, R});
  }
  out.digest = units_digest(out.units);
  return out;
}

// The digest depends on the order of the units and on the exact bytes, with no spaces: two units
// hash as [["a",100,150],["b",200,0]], and no units as []. Changing this layout makes every stored
// digest fail the comparison in confidence_from_units.
std::string units_digest(std::span<const Unit> units) {
  // Canonical JSON of [[race_id, S, R], ...], streamed into the digest.
  common::Sha256 sha;
  sha.update("[");
  std::string piece;
  for (std::size_t i = 0; i < units.size(); ++i) {
    piece.clear();
    if (i > 0) piece += ',';
    piece += '[';
    piece += common::quote_json_string(units[i].race_id);
    piece += ',';
    piece += std::to_string(units[i].S);
    piece += ',';
    piece += std::to_string(units[i].R);
    piece += ']';
    sha.update(piece);
  }
  sha.update("]");
  return sha.hex_digest();
}

// Whatever goes in here changes the seed, and with it every draw. min_units is left out, so it
// cannot alter the resamples. Required header fields are read with at() and throw when absent.
std::string build_seed_material(const json& header, const json& spec) {
  json m = json::object();
  m["statistic"] = json(text_or(spec, "statistic", STATISTIC));
  m["method"] = json(text_or(spec, "method", METHOD));
  m["resample_unit"] = RESAMPLE_UNIT;
  m["alpha_x1000"] = int_or(spec, "alpha_x1000", ALPHA_X1000, "CI_ALPHA_DOMAIN");
  m["B"] = int_or(spec, "B", B_DEFAULT, "CI_B_DOMAIN");
  m["rule_hash"] = header.at("rule_hash");
  m["mode"] = header.at("mode");
  m["t_asof"] = header.at("t_asof");
  m["period"] = header.at("period");
  m["column_meta_version"] = header.at("column_meta_version");
  m["master_db_sha256"] = header.at("master_db").at("sha256");
  const json& ts = header.at("ts_source");
  if (const json* sha = find(ts, "sha256"); sha != nullptr) {
    m["ts_source"] = *sha;
  } else {
    // A source without a hash gets an explicit marker, so the key is present either way.
    m["ts_source"] = json{{"kind", "none"}};
  }
  m["layer"] = LAYER_ASOF;
  // Added only when the header has it, so headers without training keep material without that key.
  if (const json* training = find(header, "training"); training != nullptr) m["training"] = *training;
  return common::canonical_json(m);
}

std::uint64_t derive_seed(std::string_view seed_material) {
  const std::string hex = common::sha256_hex(seed_material);
  // Sixteen hex digits are exactly 64 bits, so the conversion cannot overflow.
  return std::stoull(hex.substr(0, 16), nullptr, 16);
}

// Validates the settings, fills a block marked unavailable, checks the units, then resamples.
// Unlike compute_confidence it accepts settings other than the frozen ones, provided they pass the
// domain checks.
json confidence_from_units(std::span<const Unit> units, const json& spec, const json& header,
                           std::int64_t n_decided_bets, std::int64_t sum_stake_yen, std::int64_t sum_return_yen,
                           const std::string& digest) {
  const std::string statistic = text_or(spec, "statistic", STATISTIC);
  const std::string method = text_or(spec, "method", METHOD);
  if (statistic != STATISTIC) throw FailLoud("CI_STATISTIC_UNKNOWN", "未知の統計量: '" + statistic + "'（§3.1-2）");
  if (method != METHOD) throw FailLoud("CI_METHOD_UNKNOWN", "未知の手法: '" + method + "'（§3.3-1）");
  const std::int64_t alpha = int_or(spec, "alpha_x1000", ALPHA_X1000, "CI_ALPHA_DOMAIN");
  const std::int64_t B = int_or(spec, "B", B_DEFAULT, "CI_B_DOMAIN");
  const std::int64_t min_units = int_or(spec, "min_units", MIN_UNITS_DEFAULT, "CI_SPEC_FROZEN");
  if (alpha < 1 || alpha >= 1000) {
    throw FailLoud("CI_ALPHA_DOMAIN", "alpha_x1000=" + std::to_string(alpha) + " は 1<=alpha_x1000<1000 の域外（§3.3-2）");
  }
  // alpha_x1000 / 1000 / 2 is alpha_x1000 / 2000, and the division floors. With 50 and B = 2000,
  // half is 50; with B = 39 it is 1950/2000 = 0, which leaves no resample in the tail and is
  // refused.
  const __int128 half = static_cast<__int128>(alpha) * B / ALPHA_HALF_DEN;
  if (B < 1 || half < 1) {
    throw FailLoud("CI_B_DOMAIN", "B=" + std::to_string(B) + " は floor(alpha/2*B)>=1 を満たさない（alpha_x1000=" +
                                      std::to_string(alpha) + "・§3.3-3のBの下限ガード）");
  }
  // Ranks count from 1 and lie symmetrically: half = 50 and B = 2000 give k_lo = 51 and k_hi =
  // 1950, with 50 resamples outside each end.
  const std::int64_t k_lo = static_cast<std::int64_t>(half) + 1;
  const std::int64_t k_hi = B + 1 - k_lo;
  // Follows from the checks above, since alpha below 1000 keeps 2 * half below B. It guards the
  // indexing of `stats` should the rank formula change.
  if (!(1 <= k_lo && k_lo <= k_hi && k_hi <= B)) {
    throw FailLoud("CI_RANK_ORDER", "順序統計量の添字が反転/域外: k_lo=" + std::to_string(k_lo) + " k_hi=" +
                                        std::to_string(k_hi) + " B=" + std::to_string(B) + "（§3.3-3）");
  }
  const std::string material = build_seed_material(header, spec);
  const std::uint64_t seed = derive_seed(material);
  const auto n_units = static_cast<std::int64_t>(units.size());

  // Starts as unavailable with null figures, so the early returns below still report the settings,
  // seed and digest in the same shape.
  json block = {
      {"available", false},
      {"reason", nullptr},
      {"statistic", STATISTIC},
      {"method", METHOD},
      {"resample_unit", RESAMPLE_UNIT},
      {"denominator", DENOMINATOR},
      {"layer", LAYER_ASOF},
      {"mode", header.at("mode")},
      {"alpha_x1000", alpha},
      {"B", B},
      {"k_lo", k_lo},
      {"k_hi", k_hi},
      {"seed", seed},
      {"seed_material", material},
      {"units_digest", digest},
      {"n_units", n_units},
      {"n_decided_bets", n_decided_bets},
      {"sum_stake_yen", sum_stake_yen},
      {"sum_return_yen", sum_return_yen},
      {"point_bp", nullptr},
      {"low_bp", nullptr},
      {"high_bp", nullptr},
      {"point_exact", nullptr},
      {"low_exact", nullptr},
      {"high_exact", nullptr},
      {"significant", nullptr},
      {"low_power", n_units < LOW_POWER_UNITS},
  };
  // Tested before min_units, so an empty set gets this reason whatever the minimum, and the code
  // below can rely on at least one unit.
  if (units.empty()) {
    block["reason"] = "no_decided_races";
    return block;
  }
  if (n_units < min_units) {
    block["reason"] = "below_min_units";
    return block;
  }

  std::vector<std::string> bad_stake;
  // Positive stakes make every resample's denominator positive, as frac_less and the roundings
  // need. At most five race ids are kept for the message.
  for (const Unit& u : units) {
    if (u.S <= 0 && bad_stake.size() < 5) bad_stake.push_back(u.race_id);
  }
  if (!bad_stake.empty()) {
    std::string ids = "[";
    for (std::size_t i = 0; i < bad_stake.size(); ++i) ids += (i ? ", '" : "'") + bad_stake[i] + "'";
    throw FailLoud("CI_UNIT_STAKE_POSITIVE", "S_r<=0 の単位が U に混入: " + ids + "]（§3.2-2/§3.2-4）");
  }
  // Each draw picks a unit by position, so another order would give other resamples from the same
  // seed. The strict comparison also rejects duplicate race ids.
  for (std::size_t i = 1; i < units.size(); ++i) {
    if (!(units[i - 1].race_id < units[i].race_id)) {
      throw FailLoud("CI_UNITS_ORDER", "Uの並びがrace_id昇順の一意列でない（§3.2-7＝消費順の一部）");
    }
  }
  const std::string recomputed = units_digest(units);
  if (recomputed != digest) {
    throw FailLoud("CI_UNITS_DIGEST_MISMATCH",
                   "units_digest不一致: 保存" + hex16(digest) + " vs 再計算" + hex16(recomputed) + "（§3.5c-3）");
  }

  // Draws: exactly B * n doubles, one per draw, in this order.
  const std::size_t n = units.size();
  struct Pair {
    std::int64_t r;
    std::int64_t s;
  };
  std::vector<Pair> pairs(n);  // R and S of a unit side by side: one cache line per draw
  std::int64_t max_s = 0, max_r = 0, total_s = 0, total_r = 0;
  for (std::size_t i = 0; i < n; ++i) {
    pairs[i] = Pair{units[i].R, units[i].S};
    if (units[i].R < 0) throw common::ValueError("bootstrap unit with a negative return: " + units[i].race_id);
    max_s = std::max(max_s, units[i].S);
    max_r = std::max(max_r, units[i].R);
    total_s = add_checked(total_s, units[i].S);
    total_r = add_checked(total_r, units[i].R);
  }
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  // A resample may draw the largest unit n times, so max * n bounds every resample sum. Checking
  // it once here lets the inner loop add without overflow checks.
  if (static_cast<__int128>(max_s) * static_cast<__int128>(n) > kMax ||
      static_cast<__int128>(max_r) * static_cast<__int128>(n) > kMax) {
    throw common::ValueError("bootstrap sums beyond 64 bits");
  }
  // Seeded once for the whole run: each resample continues the stream where the one before
  // stopped.
  Mt19937 rng(seed);
  // The draws come in chunks of doubles. The bound check stays per draw: it
  // can never fire (a double below 1 times n gives an index below n), and one
  // compare costs less than any separate pass that checks a chunk.
  constexpr std::size_t kChunk = 1024;
  std::array<double, kChunk> draws{};
  std::vector<Frac> stats(static_cast<std::size_t>(B));
  for (auto& stat : stats) {
    std::int64_t rs = 0, ss = 0;
    for (std::size_t left = n; left > 0;) {
      // The last chunk asks only for what is left, so no doubles are discarded between resamples.
      // With n = 2500 the chunks are 1024, 1024 and 452.
      const std::size_t count = std::min(left, kChunk);
      rng.fill_doubles(std::span<double>(draws.data(), count));
      for (std::size_t j = 0; j < count; ++j) {
        const std::size_t idx = draw_index(draws[j], n);
        if (idx >= n) throw common::ValueError("bootstrap draw out of range");
        rs += pairs[idx].r;
        ss += pairs[idx].s;
      }
      left -= count;
    }
    stat = Frac{rs, ss};
  }
  std::sort(stats.begin(), stats.end(), frac_less);
  // Equal ratios such as 1/2 and 2/4 tie in the sort and may land in either order. Reducing the
  // chosen one makes the exact result independent of that. The ranks count from 1, hence the - 1.
  const Frac low = reduced(stats[static_cast<std::size_t>(k_lo - 1)].num, stats[static_cast<std::size_t>(k_lo - 1)].den);
  const Frac high = reduced(stats[static_cast<std::size_t>(k_hi - 1)].num, stats[static_cast<std::size_t>(k_hi - 1)].den);
  const Frac point = reduced(total_r, total_s);
  // Compares ratios, not sums, by cross-multiplying: 150/100 agrees with 300/200. This ties the
  // interval to the totals the caller reports.
  const bool same_point = sum_stake_yen > 0 && static_cast<__int128>(total_r) * sum_stake_yen ==
                                                   static_cast<__int128>(sum_return_yen) * total_s;
  if (!same_point) {
    const Frac summary = sum_stake_yen > 0 ? reduced(sum_return_yen, sum_stake_yen) : Frac{sum_return_yen, sum_stake_yen};
    throw FailLoud("CI_POINT_MISMATCH", "点推定が概要指標の回収率と不一致: " + std::to_string(point.num) + "/" +
                                            std::to_string(point.den) + " vs " + std::to_string(summary.num) + "/" +
                                            std::to_string(summary.den) + "（§3.3-5）");
  }
  // The low end is rounded down and the high end up, so rounding can widen the interval but never
  // narrow it.
  const std::int64_t low_bp = floor_bp(low);
  block["available"] = true;
  block["point_bp"] = floor_bp(point);
  block["low_bp"] = low_bp;
  block["high_bp"] = ceil_bp(high);
  block["point_exact"] = exact(point);
  block["low_exact"] = exact(low);
  block["high_exact"] = exact(high);
  // Flooring does not disturb this test: low_bp reaches 10000 exactly when the low end is at least
  // 1. A low end of 99999/100000 floors to 9999 and is not significant, while exactly 1 is.
  block["significant"] = low_bp >= BP_SCALE;
  return block;
}

// Settings that differ from the frozen ones are refused here, before any race is read. Absent keys
// pass because the later defaults are those same values. B = 3000, for instance, stops here
// although confidence_from_units would accept it.
json compute_confidence(std::span<const RaceOutcome> races, const json& spec, const json& header) {
  const json frozen = frozen_spec();
  std::vector<std::string> diffs;
  for (const char* key : {"statistic", "method", "alpha_x1000", "B"}) {
    const json* given = find(spec, key);
    if (given != nullptr && !strict_equal(*given, frozen.at(key))) {
      diffs.push_back(std::string(key) + "='" + plain(*given) + "'（凍結値'" + plain(frozen.at(key)) + "'）");
    }
  }
  if (const json* m = find(spec, "min_units"); m != nullptr && !strict_equal(*m, json(MIN_UNITS_DEFAULT))) {
    diffs.push_back("min_units='" + plain(*m) + "'（凍結値" + std::to_string(MIN_UNITS_DEFAULT) + "）");
  }
  // Differences are gathered first, so a single error names all of them.
  if (!diffs.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < diffs.size(); ++i) joined += (i ? " / " : "") + diffs[i];
    throw FailLoud("CI_SPEC_FROZEN", "本番経路の区間設定は凍結値のみ: " + joined + "（§3.4-2・§3.3-2）");
  }
  // The header's mode selects the settlements and also enters the seed and the block, so all three
  // agree.
  const std::string mode = header.at("mode").get<std::string>();
  const UnitsSummary summary = build_units(races, mode);
  return confidence_from_units(summary.units, spec, header, summary.n_decided_bets, summary.sum_stake_yen,
                               summary.sum_return_yen, summary.digest);
}

}  // namespace trv::engine

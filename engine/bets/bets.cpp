/*
 * Decides, for one compiled rule and one race, which horse combinations to bet and how much to
 * stake, and reports the outcome in a ledger. A `Determination` is built per call and carries the
 * race through a fixed order: data checks, race condition, filter, score, rank, combinations, cut,
 * stakes, then recomputed checks. Each step leaves its findings in members that later steps and
 * the ledger read, so the order matters. An ordinary reason not to bet ends in a result text and a
 * ledger without rows, while a broken premise about the data throws. One set of boards and one set
 * of counters serve the evaluation, the staking and the ledger alike.
 */
#include "engine/bets/bets.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "engine/bets/allocate.hpp"
#include "engine/base/combos.hpp"
#include "engine/bets/evaluate.hpp"
#include "engine/base/fail_loud.hpp"
#include "engine/odds/lazy_boards.hpp"
#include "engine/rules/rule_elements.hpp"
#include "engine/base/value_text.hpp"
#include "engine/base/values.hpp"

namespace trv::engine {

namespace sq = trv::common::sqlite;
using json = common::json;
using common::ValueError;

namespace {

// The boards a ledger and the bet rows report on, in this order.
constexpr auto& kReportedBoards = jvlink::MVP_BET_TYPES;

// An amount of the rule in yen; money is counted in int64.
std::optional<std::int64_t> yen_of(const std::optional<mpz_class>& amount, const char* what) {
  // An absent amount stays absent, so a caller can tell "not set" from zero; a present one beyond
  // int64 throws instead of wrapping.
  if (!amount) return std::nullopt;
  const auto v = common::to_int64(*amount);
  if (!v) throw ValueError(std::string("allocation amount outside int64: ") + what + "=" + amount->get_str());
  return v;
}

// Unwraps an amount the chosen mode cannot work without; `what` names the amount in the error.
std::int64_t required(const std::optional<std::int64_t>& amount, const char* what) {
  if (!amount) throw ValueError(std::string("compiled rule without ") + what);
  return *amount;
}

std::string int_list(const std::vector<std::int64_t>& xs) {
  std::string out = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) out += (i ? ", " : "") + std::to_string(xs[i]);
  return out + "]";
}

std::string int_list(const std::set<int>& xs) {
  return int_list(std::vector<std::int64_t>(xs.begin(), xs.end()));
}

// The first text that an earlier one equals, or nullptr. A race has at
// most a few hundred combinations: compared pairwise, nothing allocated.
const std::string* first_repeat(const std::vector<std::string>& texts) {
  for (std::size_t i = 1; i < texts.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // The pointer leads into `texts`, so it holds only while that vector is unchanged.
      if (texts[j] == texts[i]) return &texts[i];
    }
  }
  return nullptr;
}

// A set of horse numbers 1 to 18 (bit n for number n).
using HorseBits = std::uint32_t;
// The shift is defined only for 0 to 31, so callers check the range first. Number 3 gives 8.
constexpr HorseBits bit_of(int umaban) { return HorseBits{1} << umaban; }
// The range tests stand before the shift, so a number outside 0 to 31 is simply not in the set.
constexpr bool has_bit(HorseBits bits, int umaban) { return umaban >= 0 && umaban < 32 && (bits & bit_of(umaban)) != 0; }
// The numbers come out ascending: bits 1 and 3 set (value 10) give 1, 3.
std::vector<std::int64_t> numbers_of(HorseBits bits) {
  std::vector<std::int64_t> out;
  for (int n = 0; n < 32; ++n) {
    if (has_bit(bits, n)) out.push_back(n);
  }
  return out;
}

// Floor division of 128-bit integers (the divisor positive).
__int128 floor_div128(__int128 a, __int128 b) {
  // C++ division rounds towards zero, so a negative inexact quotient needs one less: -7 / 2 gives
  // -3 with remainder -1, and the floor is -4.
  const __int128 q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// std::to_string has no 128-bit form, so values beyond int64 are written digit by digit.
std::string decimal(__int128 v) {
  if (v >= INT64_MIN && v <= INT64_MAX) return std::to_string(static_cast<std::int64_t>(v));
  const bool negative = v < 0;
  // The most negative 128-bit value has no positive counterpart. Adding 1 before negating and
  // adding it back in unsigned arithmetic avoids that overflow.
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  // The remainders give the last digit first, hence the insertion at the front. Zero took the
  // int64 path above, so the loop yields at least one digit.
  for (; u != 0; u /= 10) digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
  return (negative ? "-" : "") + digits;
}

// Ranking sorts upwards, so a descending key is stored with its sign turned. A value that is
// neither integer nor real has no sign to turn and throws.
Scalar negated(const Scalar& s) {
  Scalar out = s;
  if (s.kind == Scalar::Kind::Int) {
    out.i = -s.i;
  } else if (s.kind == Scalar::Kind::Real) {
    out.r = -s.r;
  } else {
    throw ValueError("a descending rank key needs numeric values");
  }
  return out;
}

// The rule hash and the mode as texts that the records of consecutive
// races of one rule share (a record is made per race, the texts per rule).
const SharedText& shared_hash(const std::string& text) {
  // One slot per thread, so threads need no lock. A later call with another text changes what the
  // returned reference shows, so the caller takes its copy at once, as `ledger()` does.
  thread_local SharedText last;
  if (last.str() != text) last = SharedText(text);
  return last;
}
const SharedText& shared_mode(const std::string& text) {
  // A slot apart from the hash's: the two are asked for in turn, and one shared slot would be
  // rebuilt at each call.
  thread_local SharedText last;
  if (last.str() != text) last = SharedText(text);
  return last;
}

// A sort key component: an int64 held as it is (nothing allocated), any
// other value as a scalar.
struct SortKey {
  bool small = true;
  std::int64_t i = 0;
  Scalar big;

  static SortKey of_int(std::int64_t v) { return SortKey{true, v, {}}; }
  static SortKey of(Scalar s) { return SortKey{false, 0, std::move(s)}; }
  // -v, exact for every int64.
  static SortKey negated_int(std::int64_t v) {
    // -INT64_MIN does not fit in int64, so that one value is negated as a scalar instead.
    if (v != INT64_MIN) return of_int(-v);
    Scalar s = Scalar::of_int(v);
    s.i = -s.i;
    return of(std::move(s));
  }
  Scalar scalar() const { return small ? Scalar::of_int(i) : big; }
};

// Two small keys are compared directly, not by subtraction, which could overflow. If either is a
// scalar, both are lifted to scalars first.
int compare_keys(const SortKey& a, const SortKey& b) {
  if (a.small && b.small) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  return compare_scalars(a.scalar(), b.scalar());
}

// One horse with its keys already signed for an ascending sort. `horse` points into the
// determination's `sale_`, which must not change while a `Ranked` is in use.
struct Ranked {
  const HorseRow* horse;
  int umaban;
  SortKey primary;
  int tb_missing;  // 0: has a tiebreak value, 1: none
  SortKey tiebreak;
};

// The work on one race under one rule, good for a single pass: `through_filter` appends to
// `sale_`, `sale_ptrs_` and `kept_` without clearing them, so a second call on the same object
// would mix results.
class Determination {
 public:
  Determination(const CompiledRule& compiled, const std::string& race_id, EntrySource& es, OddsProvider& op,
                const BetsOptions& options)
      : compiled_(compiled),
        race_id_(race_id),
        es_(es),
        options_(options),
        boards_(op, race_id) {}

  // Runs the steps up to the horse filter; true when the race is a target.
  bool through_filter(bool filter_only) {
    // Set before any exit, because even a ledger without bets reports the mode.
    mode_ = std::string(name_of(compiled_.allocation.mode));
    bet_type_ = code_of(compiled_.construction.bet_type);
    const auto race_row = es_.race_row(race_id_);

    // The population test comes first, so a race outside the population is reported as such even
    // when its row is missing too.
    if (!es_.in_population(race_id_)) throw FailLoud("ASSERT_POPULATION", "母集団外レース: " + common::escape_text(race_id_));
    if (!race_row) throw FailLoud("ASSERT_POPULATION", "races行なし: " + common::escape_text(race_id_));
    race_ = std::move(*race_row);

    // First race pass without the headcount, its missing values not counted.
    {
      // The second pass below evaluates the same condition again; counting here as well would
      // record a missing value twice.
      EvalCounters throwaway;
      auto defer = options_.ignore_race_cond_cols;
      // The headcount is known only after the cancelled horses are taken out, so its conditions
      // wait for the second pass.
      defer.insert("headcount_at_sale");
      const Truth t = tree_eval(compiled_.race_cond, race_, nullptr, boards_, throwaway, defer);
      // Only a definite false ends the race here. An unknown may still be settled by the
      // headcount, so it goes on.
      if (t && !*t) {
        result_ = "not_target_race";
        return false;
      }
    }

    std::vector<HorseRow> entries = es_.entries(race_id_);
    for (const auto& h : entries) {
      const Value* ijo = h.find("ijo_kubun");
      const auto code = ijo ? int_of(*ijo) : std::nullopt;
      // Checked for every entry before anything else uses the code: the cross-check below
      // dereferences it without testing again.
      if (!code || !IJO_DOMAIN.count(*code)) {
        throw FailLoud("ASSERT_IJO_DOMAIN", "未知の異常区分 " + (ijo ? text_form(*ijo) : std::string("None")) + "（" +
                                                race_id_ + "）");
      }
    }
    // Horse numbers 1 to 18 as bits of one word.
    HorseBits numbers = 0;
    for (const auto& h : entries) {
      const Value* u = h.find("umaban");
      const auto n = u ? int_of(*u) : std::nullopt;
      // The tests run left to right, so the cast and the bit lookup see only 1 to 18. A number
      // already in `numbers` is a duplicate: 1, 2, 2 fails at the third entry.
      if (!n || *n < 1 || *n > 18 || has_bit(numbers, static_cast<int>(*n))) {
        throw FailLoud("ASSERT_UMABAN", "馬番の一意性/値域の破れ（" + race_id_ + "）");
      }
      numbers |= bit_of(static_cast<int>(*n));
    }

    const std::set<int> cancelled_set = es_.cancel_pre_umaban(race_id_);
    const std::set<int> refunded = es_.refund_uma_set(race_id_);
    // The cancelled numbers are derived a second time, from the entries' own codes, to be compared
    // with the source's list.
    HorseBits expected = 0;
    for (const auto& h : entries) {
      const auto code = *int_of(*h.find("ijo_kubun"));
      const int u = umaban_of(h);
      // A horse with code 1 or 3 counts as cancelled unless it is refunded. With code 1 on horses
      // 4 and 7 and a refund for 7, the expected set is {4}, and a source list of {4, 7} throws.
      if ((code == 1 || code == 3) && !refunded.count(u)) expected |= bit_of(u);
    }
    // A cancelled number outside 1 to 18 is no entry's: the sets then differ.
    HorseBits cancelled = 0;
    bool cancelled_fit = true;
    for (const int c : cancelled_set) {
      // Such a number must not reach `bit_of`, where a large or negative shift is undefined.
      if (c < 1 || c > 18) cancelled_fit = false;
      else cancelled |= bit_of(c);
    }
    if (!cancelled_fit || cancelled != expected) {
      throw FailLoud("ASSERT_CP_CROSSCHECK",
                     "cancel_pre検算不一致 status側=" + int_list(cancelled_set) + " ijo側=" + int_list(numbers_of(expected)));
    }
    for (auto& h : entries) {
      // Refunded horses stay in the sale list; only cancelled ones leave. The headcount check
      // below relies on this. Rows are moved out, so `entries` is not to be read afterwards.
      if (!has_bit(cancelled, umaban_of(h))) sale_.push_back(std::move(h));
    }
    // The entry source gives horse-number order: the sort is then nothing to do.
    const auto by_number = [](const HorseRow& a, const HorseRow& b) { return umaban_of(a) < umaban_of(b); };
    if (!std::is_sorted(sale_.begin(), sale_.end(), by_number)) std::stable_sort(sale_.begin(), sale_.end(), by_number);

    if (options_.index_provider) {
      const auto& values = options_.index_provider->values_for_race(race_id_);
      for (auto& h : sale_) {
        const int u = umaban_of(h);
        for (const auto& [col, by_horse] : values) {
          const auto it = by_horse.find(u);
          // The index values join the horse's own under a leading underscore. A horse the index
          // does not cover gets an explicit null, so each sale horse carries the same index
          // columns.
          h.values["_" + col] = it != by_horse.end() && it->second ? Value(*it->second) : Value(sq::Null{});
        }
      }
    }

    const auto headcount = static_cast<std::int64_t>(sale_.size());
    // Checked only when the number of starters is known. The horses on sale are those that started
    // plus those refunded: 16 starters and 1 refund need a headcount of 17.
    if (const auto ns = es_.n_starters(race_id_)) {
      const auto n_refunds = static_cast<std::int64_t>(refunded.size());
      if (headcount != *ns + n_refunds) {
        throw FailLoud("ASSERT_O11", "発売時頭数" + std::to_string(headcount) + " != 出走" + std::to_string(*ns) + "+返還" +
                                         std::to_string(n_refunds) + "（" + race_id_ + "）");
      }
    }
    if (headcount < 5) {
      throw FailLoud("ASSERT_MIN_HEADS", "発売時" + std::to_string(headcount) + "頭＝T-10凍結（10年未観測）");
    }
    if (!es_.selling(race_id_, bet_type_)) {
      throw FailLoud("ASSERT_SELLING", std::string(name_of(compiled_.construction.bet_type)) + "が発売中でない（" + race_id_ + "）");
    }

    cancel_pre_removed_ = static_cast<std::int64_t>(cancelled_set.size());
    // From here the sale list has passed its checks, and `ledger()` may take previous-race figures
    // from it.
    current_ = true;
    // Must be stored before the second pass, which evaluates the conditions on it.
    race_["_headcount_at_sale"] = headcount;

    const Truth t2 = tree_eval(compiled_.race_cond, race_, nullptr, boards_, counters_, options_.ignore_race_cond_cols);
    // Unlike in the first pass, an unknown now counts as not met: nothing further will settle it.
    if (!t2 || !*t2) {
      result_ = "not_target_race";
      return false;
    }

    // Pointers into `sale_`; adding, removing or sorting its horses after this would leave them
    // dangling or misdirected.
    for (const auto& h : sale_) sale_ptrs_.push_back(&h);
    if (!filter_only) {
      // Built from all horses on sale, not just the ones the filter keeps, and skipped when only
      // the filter's result is wanted.
      score_tx_ = build_transform_maps(transform_keys(compiled_.score), race_, sale_ptrs_, boards_, counters_);
    }
    filter_tx_ = build_transform_maps(transform_keys(compiled_.filter), race_, sale_ptrs_, boards_, counters_);
    for (const HorseRow* h : sale_ptrs_) {
      const Truth keep =
          tree_eval(compiled_.filter, race_, h, boards_, counters_, {}, filter_tx_ ? &*filter_tx_ : nullptr);
      // An unknown filter result drops the horse, just as false does.
      if (keep && *keep) kept_.push_back(h);
    }
    return true;
  }

  std::vector<int> kept_numbers() const {
    std::vector<int> out;
    for (const HorseRow* h : kept_) out.push_back(umaban_of(*h));
    std::sort(out.begin(), out.end());
    return out;
  }

  BetsResult run() {
    // The steps below depend on this one: it fills `kept_`, the race values and the score maps. On
    // false it has already set `result_`, which the ledger reports.
    if (!through_filter(false)) return no_bets();
    const std::vector<Scored> scored = scored_horses();
    const std::vector<Ranked> ranked = ranked_horses(scored);
    if (ranked.empty()) {
      result_ = "no_candidates";
      // Names the first step that left nothing: no horse passed the filter, or none got a usable
      // score, or none had a value for the primary rank key.
      stage_ = kept_.empty() ? "filter" : (scored.empty() ? "score" : "rank");
      return no_bets();
    }
    const std::optional<Picks> picks = pick(ranked);
    if (!picks) return no_bets();
    std::optional<std::vector<std::string>> combos = combinations(ranked, *picks);
    if (!combos) return no_bets();
    // Whether a payout is set decides later if an equal-payout rule shares a budget or works back
    // from the target.
    const auto payout = yen_of(compiled_.allocation.payout, "payout");
    const Cut cut = cut_to_limits(*combos, payout);
    Stakes stakes = stake(*combos, payout);
    // Runs before anything is recorded or returned, so a broken invariant yields no rows at all.
    check_invariants(*combos, stakes.yen, stakes.total_yen, stakes.priorities, stakes.odds_used, cut.L,
                     compiled_.construction.U, cut.n, payout);
    // Taken after staking, because staking may fetch the board whose origin is reported here.
    const Provenance provenance = provenance_of_boards();
    // Must come before `with_rows`, which builds the ledger from the members set here. It moves
    // out the stakes' flags only; the other vectors remain for the rows.
    record_bets(cut, stakes);
    return with_rows(*combos, stakes, provenance);
  }

 private:
  using Scored = std::pair<const HorseRow*, std::int64_t>;

  // The rank positions bought, and the axis position of a wheel.
  struct Picks {
    // Indexes into the ranked list, not horse numbers.
    std::vector<std::size_t> positions;
    std::optional<std::size_t> axis;
  };

  struct Cut {
    std::int64_t L = 0, n = 0;  // combinations made, and kept
    std::int64_t dropped_by_U = 0, dropped_by_budget = 0;
    std::string reason;
  };

  // The stakes of the kept combinations in yen, with what set them.
  struct Stakes {
    std::vector<std::int64_t> priorities;
    std::vector<std::optional<std::int64_t>> odds_used;
    std::vector<std::int64_t> yen;
    std::int64_t total_yen = 0;
    std::vector<std::string> flags;
  };

  struct Provenance {
    std::string kind = "none";
    std::optional<std::string> asof;
  };

  // The ledger shows whatever was set up to the exit; figures of steps not reached keep their
  // initial values.
  BetsResult no_bets() const { return BetsResult{{}, ledger()}; }

  // The kept horses with a score, and at least the threshold when there is one.
  std::vector<Scored> scored_horses() {
    const auto& threshold = compiled_.score.threshold;
    std::vector<Scored> out;
    for (const HorseRow* h : kept_) {
      const auto s = score_of(compiled_.score, race_, *h, boards_, counters_, score_tx_ ? &*score_tx_ : nullptr);
      if (!s) continue;
      // The threshold is inclusive: a score equal to it stays.
      if (threshold && *s < *threshold) continue;
      out.emplace_back(h, *s);
    }
    return out;
  }

  // The scored horses in rank order; a horse without a primary key value drops out.
  std::vector<Ranked> ranked_horses(const std::vector<Scored>& scored) {
    const RankSpec& rank = compiled_.rank;
    std::vector<Ranked> out;
    for (const auto& [h, s] : scored) {
      const auto primary = component(rank.key, *h, s);
      if (!primary) continue;
      // The zero tiebreak is a placeholder. It is the same for every horse without a tiebreak
      // value, so such horses fall through to the horse number.
      Ranked r{h, umaban_of(*h), std::move(*primary), 0, SortKey::of_int(0)};
      if (rank.tiebreak) {
        if (const auto tb = component(*rank.tiebreak, *h, s)) {
          r.tiebreak = *tb;
        } else {
          r.tb_missing = 1;
        }
      }
      out.push_back(std::move(r));
    }
    // Smaller keys rank first. On a tied primary key, horses with a tiebreak value precede those
    // without. The horse number comes last and is unique within the race, so the order is fully
    // determined.
    std::stable_sort(out.begin(), out.end(), [](const Ranked& a, const Ranked& b) {
      if (const int c = compare_keys(a.primary, b.primary)) return c < 0;
      if (a.tb_missing != b.tb_missing) return a.tb_missing < b.tb_missing;
      if (const int c = compare_keys(a.tiebreak, b.tiebreak)) return c < 0;
      return a.umaban < b.umaban;
    });
    return out;
  }

  // The top n, or the first as the axis and the partners after it; nullopt
  // (insufficient_partners) when the axis has none.
  std::optional<Picks> pick(const std::vector<Ranked>& ranked) {
    const RankSpec& rank = compiled_.rank;
    Picks out;
    if (rank.form == RankForm::top_n) {
      const std::int64_t n_top = rank.n_top;
      for (std::size_t i = 0; i < ranked.size() && static_cast<std::int64_t>(i) < n_top; ++i) out.positions.push_back(i);
      // Picks the ranking could not supply: with `n_top` 5 and 3 ranked horses, positions 0 to 2
      // are taken and 2 are short. The race still bets.
      short_picks_ = std::max<std::int64_t>(0, n_top - static_cast<std::int64_t>(out.positions.size()));
      return out;
    }
    const std::int64_t m = rank.m_partners;
    out.axis = 0;
    // Partners start at 1 because position 0 is the axis. With `m` 4 and 3 ranked horses,
    // positions 1 and 2 are taken and 2 partners are short.
    for (std::size_t i = 1; i < ranked.size() && static_cast<std::int64_t>(i) <= m; ++i) out.positions.push_back(i);
    short_partners_ = std::max<std::int64_t>(0, m - static_cast<std::int64_t>(out.positions.size()));
    if (out.positions.empty()) {
      short_partners_ = m;
      result_ = "insufficient_partners";
      return std::nullopt;
    }
    return out;
  }

  // The combinations of the picks in key order (the loops produce them
  // sorted), each once; nullopt (insufficient_picks_for_box) for a box of
  // fewer than two.
  std::optional<std::vector<std::string>> combinations(const std::vector<Ranked>& ranked, const Picks& picks) {
    const std::vector<std::size_t>& at = picks.positions;
    const Construction construction = compiled_.construction.construction;
    std::vector<std::string> out;
    if (construction == Construction::point) {
      for (std::size_t p : at) out.push_back(canon1(ranked[p].umaban));
    } else if (construction == Construction::nagashi) {
      if (!picks.axis) throw ValueError("nagashi needs an axis");
      for (std::size_t p : at) out.push_back(canon2(ranked[*picks.axis].umaban, ranked[p].umaban));
    } else {
      if (at.size() < 2) {
        result_ = "insufficient_picks_for_box";
        return std::nullopt;
      }
      for (std::size_t i = 0; i < at.size(); ++i) {
        // Starting at `i + 1` makes each pair once and no horse with itself: 4 picks give 6 pairs.
        for (std::size_t j = i + 1; j < at.size(); ++j) out.push_back(canon2(ranked[at[i]].umaban, ranked[at[j]].umaban));
      }
    }
    if (const std::string* c = first_repeat(out)) {
      throw FailLoud("STRUCT_DEDUPE", "正準形の重複＝馬番一意assertの破れと同義: " + *c);
    }
    return out;
  }

  // Cuts the combinations to the points cap U and, when the stakes share a
  // budget, to its units.
  Cut cut_to_limits(std::vector<std::string>& combos, const std::optional<std::int64_t>& payout) {
    const AllocMode mode = compiled_.allocation.mode;
    // Equal payout without a target shares a budget as equal stakes do. With a target, the odds
    // set the stakes and no budget applies. `check_invariants` repeats this condition, so the two
    // must change together.
    const bool budget_mode = mode == AllocMode::equal || (mode == AllocMode::equal_payout && !payout);
    Cut out;
    out.L = static_cast<std::int64_t>(combos.size());
    const std::int64_t U = compiled_.construction.U;
    out.n = std::min(out.L, U);
    if (budget_mode) {
      // The budget in units of 100 yen. It has to be a multiple of 100: 1050 would give 10 units
      // here and then fail the sum check, which compares with the full budget.
      units_B_ = common::floor_div(required(yen_of(compiled_.allocation.budget, "B"), "B"), 100);
      // Each kept combination needs at least one unit, so there can be no more combinations than
      // units.
      out.n = std::min(out.n, *units_B_);
    }
    // Losses to the points cap are counted first and the budget answers for the rest. With L 10, U
    // 8 and 5 units, 5 are kept, 2 dropped by U and 3 by the budget.
    out.dropped_by_U = std::max<std::int64_t>(0, out.L - U);
    out.dropped_by_budget = std::max<std::int64_t>(0, std::min(out.L, U) - out.n);
    if (out.dropped_by_U + out.dropped_by_budget != out.L - out.n) {
      throw FailLoud("STRUCT_CUT_IDENTITY", "切りの恒等式の破れ");
    }
    // When the cap and the budget allow the same number, the cap is named.
    out.reason = out.n == out.L ? "none" : (out.n == U ? "cap_U" : "budget");
    // Cuts from the end. The combinations were built from the best ranks onwards, so those made
    // first survive.
    combos.resize(static_cast<std::size_t>(out.n));
    return out;
  }

  Stakes stake(const std::vector<std::string>& combos, const std::optional<std::int64_t>& payout) {
    Stakes out;
    // Priorities simply follow the order of the combinations: the first gets 1.
    for (std::int64_t i = 1; i <= static_cast<std::int64_t>(combos.size()); ++i) out.priorities.push_back(i);
    // One empty slot per combination; only staking by odds fills them, so the rows of other modes
    // carry no odds.
    out.odds_used.resize(combos.size());
    Allocation a = allocation_of(combos, out.priorities, payout, out.odds_used);
    for (std::int64_t units : a.stakes) {
      // Allocation counts in units, rows in yen; the product is checked because it could leave
      // int64.
      const auto yen = common::checked_mul(units, 100);
      if (!yen) throw ValueError("stake outside int64");
      out.yen.push_back(*yen);
    }
    const auto total_yen = common::checked_mul(a.total, 100);
    if (!total_yen) throw ValueError("total stake outside int64");
    out.total_yen = *total_yen;
    out.flags = std::move(a.flags);
    return out;
  }

  // The stakes in units by the rule's mode.
  Allocation allocation_of(const std::vector<std::string>& combos, const std::vector<std::int64_t>& priorities,
                           const std::optional<std::int64_t>& payout,
                           std::vector<std::optional<std::int64_t>>& odds_used) {
    const auto n = static_cast<std::int64_t>(combos.size());
    const AllocMode mode = compiled_.allocation.mode;
    if (mode == AllocMode::equal_payout) return by_odds(combos, priorities, payout, odds_used);
    if (mode == AllocMode::equal) return allocate(AllocMode::equal, n, units_B_, std::nullopt, {}, priorities);
    // The fixed amount also has to be a multiple of 100: 250 would become 2 units, or 200 yen, and
    // fail the check against the fixed amount.
    return allocate(AllocMode::fixed_amount, n, std::nullopt, common::floor_div(fixed_yen(), 100), {}, priorities);
  }

  // Equal payout by the board's odds, which fill `odds_used`. A combination
  // without ok odds turns the race to equal stakes, flagged; with a target
  // payout it is a broken premise.
  Allocation by_odds(const std::vector<std::string>& combos, const std::vector<std::int64_t>& priorities,
                     const std::optional<std::int64_t>& payout, std::vector<std::optional<std::int64_t>>& odds_used) {
    const auto n = static_cast<std::int64_t>(combos.size());
    const std::vector<OddsCell> cells = boards_.cells(bet_type_, combos);
    std::vector<std::int64_t> odds;
    std::set<std::string> bad;
    for (std::size_t i = 0; i < combos.size(); ++i) {
      const std::string& c = combos[i];
      const OddsCell& cell = cells[i];
      if (cell.status == "ok") {
        // `odds` lines up with `combos` only if no cell was bad; the code below uses it solely in
        // that case.
        odds.push_back(*cell.odds_x10);
      } else {
        counters_.odds_status_keys.emplace(c, cell.status);
        // A set, so a status shared by several combinations gives one flag.
        bad.insert(cell.status);
      }
    }
    if (!bad.empty()) {
      if (payout) {
        throw FailLoud("EQPAY_PAYOUT_NO_ODDS", "設定払戻額Pの起点オッズが読めない（" + race_id_ + "・status=" +
                                                   literal_list(std::vector<std::string>(bad.begin(), bad.end())) +
                                                   "）");
      }
      // Without a payout the rule is in budget mode, so `cut_to_limits` has set `units_B_`.
      // `odds_used` stays empty, since no odds shaped these stakes.
      Allocation a = allocate(AllocMode::equal, n, units_B_, std::nullopt, {}, priorities);
      for (const auto& st : bad) a.flags.push_back("odds_null:" + st);
      return a;
    }
    // With a target payout `units_B_` is empty and `payout` drives the stakes; without one it is
    // the other way round.
    Allocation a = allocate(AllocMode::equal_payout, n, units_B_, std::nullopt, odds, priorities,
                            compiled_.allocation.direction, payout);
    for (std::size_t i = 0; i < odds.size(); ++i) odds_used[i] = odds[i];
    return a;
  }

  // Where the rows' odds come from: the first time-series board, else the
  // last board fetched; "+range_low" when any board gives the low end of a range.
  Provenance provenance_of_boards() const {
    Provenance out;
    bool range_low = false;
    for (int b : kReportedBoards) {
      const OddsBoard* board = boards_.fetched(b);
      if (!board) continue;
      // Stands before the skip below, so boards after the first time-series one still count
      // towards the range mark.
      if (board->value_kind() == "range_low") range_low = true;
      // Once a time-series board is found, its kind and time stay; until then each further board
      // replaces both together.
      if (out.kind == "ts") continue;
      out.kind = board->provenance();
      out.asof = board->asof_time();
    }
    if (out.kind != "none" && range_low) out.kind += "+range_low";
    return out;
  }

  // The ledger's figures of a race that bets.
  void record_bets(const Cut& cut, Stakes& stakes) {
    result_ = "bets";
    len_combos_ = cut.L;
    n_ = cut.n;
    cut_reason_ = cut.reason;
    dropped_by_U_ = cut.dropped_by_U;
    dropped_by_budget_ = cut.dropped_by_budget;
    B_eff_ = stakes.total_yen;
    alloc_flags_ = std::move(stakes.flags);
  }

  BetsResult with_rows(const std::vector<std::string>& combos, const Stakes& stakes, const Provenance& provenance) const {
    // Built first so the rows can take the hash, the mode and the joined flags from it and agree
    // with it.
    BetsResult out{{}, ledger()};
    for (std::size_t i = 0; i < combos.size(); ++i) {
      BetRow row;
      row.race_id = race_id_;
      row.rule_hash = out.ledger.rule_hash;
      row.mode = out.ledger.mode;
      row.bet_type = bet_type_;
      row.combo = combos[i];
      // The stakes, priorities and odds run parallel to `combos`, one item per kept combination.
      row.stake_yen = stakes.yen[i];
      row.bet_priority = stakes.priorities[i];
      row.asof_time = provenance.asof;
      row.odds_used_x10 = stakes.odds_used[i];
      row.odds_provenance = provenance.kind;
      row.degrade_flags = out.ledger.degrade_flags;
      out.bets.push_back(std::move(row));
    }
    return out;
  }

  // The sort key component of one horse for one rank key; nullopt drops it.
  std::optional<SortKey> component(const RankKey& key, const HorseRow& h, std::int64_t score) {
    // A higher score ranks first, so it is negated for the ascending sort.
    if (key.kind == RankKeyKind::score) return SortKey::negated_int(score);
    const std::string& col = key.col;
    const GotValue got = get_value(*key.row, key.read, race_, &h, boards_, counters_);
    bool descending = key.invert;
    // The base direction is set once: an external index ranks by the
    // direction declared at import, any other column by the key's own
    // direction when it has one; invert turns the base round.
    if (is_index_column(col)) {
      const std::optional<std::string> d =
          options_.index_provider ? options_.index_provider->direction_of(col) : std::nullopt;
      // An undeclared or unknown direction stops the race instead of falling back to one. It is
      // tested before the horse's value, so it shows even when that value is missing.
      if (!d || std::find(DIRECTIONS.begin(), DIRECTIONS.end(), *d) == DIRECTIONS.end()) {
        throw FailLoud("INDEX_DIRECTION_UNREGISTERED", "取込メタの向き宣言が無い/未知: " +
                                                           (d ? literal_text(*d) : std::string("None")) + "（" + col +
                                                           "を④キーに置いている・03_§2.4）");
      }
      // `!=` on two truths works as exclusive or: "larger_better" alone ranks downwards, and
      // together with `invert` it ranks upwards again.
      descending = (*d == "larger_better") != descending;
    } else if (key.larger_better) {
      descending = *key.larger_better != descending;
    }
    if (!got.ok) return std::nullopt;
    // A descending 57 becomes -57 and sorts before the -55 made from 55.
    if (const auto* i = std::get_if<std::int64_t>(&got.value)) return descending ? SortKey::negated_int(*i) : SortKey::of_int(*i);
    const Scalar v = Scalar::of(got.value);
    return SortKey::of(descending ? negated(v) : v);
  }

  // Recomputes what the earlier steps claim, from the rule's own amounts where it can, so a
  // mistake in the allocation stops the race before any bet is returned.
  void check_invariants(const std::vector<std::string>& combos, const std::vector<std::int64_t>& stakes,
                        std::int64_t alloc_total, const std::vector<std::int64_t>& priorities,
                        const std::vector<std::optional<std::int64_t>>& odds_used, std::int64_t L, std::int64_t U,
                        std::int64_t n, const std::optional<std::int64_t>& payout) {
    const AllocMode mode = compiled_.allocation.mode;
    // Sums of int64 values in 128 bits: exact for any number of stakes a race has.
    __int128 sum = 0;
    for (std::int64_t s : stakes) sum += s;
    const bool budget_mode = mode == AllocMode::equal || (mode == AllocMode::equal_payout && !payout);
    // Budget modes must spend the budget exactly. For the others the stakes only have to add up to
    // the total the allocation reported.
    const std::int64_t expect = budget_mode ? required(yen_of(compiled_.allocation.budget, "B"), "B") : alloc_total;
    if (sum != expect) throw FailLoud("INV6_SUM", "Σstake=" + decimal(sum) + " != " + std::to_string(expect));
    if (mode == AllocMode::fixed_amount) {
      const std::int64_t fixed = fixed_yen();
      const bool each = std::all_of(stakes.begin(), stakes.end(), [&](std::int64_t s) { return s == fixed; });
      // No budget cut applies in this mode, so the cap alone may have limited the number of
      // combinations.
      if (!each || n != std::min(L, U)) throw FailLoud("INV6_FIXED_INDEPENDENT", "fixed_amountの独立検算の破れ");
    }
    if (payout) {
      // Recomputed from P and the odds alone: P / (10 x odds) units, half up, at least 1.
      std::vector<std::int64_t> want;
      // In 128 bits: P and the odds are int64, so no step can overflow.
      __int128 want_sum = 0;
      bool odds_known = true;
      for (const auto& o : odds_used) {
        // The zero merely keeps `want` parallel to the stakes for the message; the flag makes the
        // check fail.
        if (!o || *o <= 0) {
          odds_known = false;
          want.push_back(0);
          continue;
        }
        const __int128 ten_o = static_cast<__int128>(*o) * 10;
        // Half up without fractions, as floor((2P + 10o) / 20o). For P 10000 and odds 35 (3.5
        // times) that is 20350 / 700, so 29 units or 2900 yen, the exact figure being 28.57.
        __int128 units = floor_div128(static_cast<__int128>(*payout) * 2 + ten_o, ten_o * 2);
        // A small payout on long odds would round to zero: P 1000 with odds 5000 gives 52000 /
        // 100000.
        if (units < 1) units = 1;
        const __int128 yen = units * 100;
        want_sum += yen;
        const bool fits = yen >= INT64_MIN && yen <= INT64_MAX;
        // A figure beyond int64 is noted as 0, while the sum keeps it exactly.
        want.push_back(fits ? static_cast<std::int64_t>(yen) : 0);
      }
      if (!odds_known || want != stakes || want_sum != alloc_total || n != std::min(L, U)) {
        throw FailLoud("INV6_PAYOUT_INDEPENDENT", "設定払戻額Pの独立検算の破れ（P=" + std::to_string(*payout) + " 期待=" +
                                                      int_list(want) + " 実際=" + int_list(stakes) +
                                                      " n=" + std::to_string(n) + "）");
      }
    }
    {
      std::vector<std::int64_t> sorted = priorities;
      std::sort(sorted.begin(), sorted.end());
      // Sorted, the priorities must read 1 to n: {2, 1, 3} passes and {1, 1, 3} fails at its
      // second item.
      bool bijection = static_cast<std::int64_t>(sorted.size()) == n;
      for (std::size_t i = 0; bijection && i < sorted.size(); ++i) {
        bijection = sorted[i] == static_cast<std::int64_t>(i) + 1;
      }
      if (!bijection) {
        throw FailLoud("STRUCT_PRIORITY_BIJECTION", "bet_priorityが1.." + std::to_string(n) + "の全単射でない");
      }
    }
    for (std::int64_t s : stakes) {
      if (s < LIMIT_STAKE_MIN || s % LIMIT_STAKE_STEP != 0) {
        throw FailLoud("STRUCT_STAKE_UNITS", "stakeが100円単位・下限100円でない");
      }
    }
    assert_combo_format(combos);
    if (first_repeat(combos) != nullptr) {
      throw FailLoud("STRUCT_COMBO_UNIQUE", "レース内comboの重複");
    }
  }

  std::int64_t fixed_yen() const { return required(yen_of(compiled_.allocation.fixed, "fixed"), "fixed"); }

  // Collects the members into a record. It may be called at any exit, and so reads only members
  // that have a meaningful initial value.
  RaceLedger ledger() const {
    RaceLedger l;
    l.race_id = race_id_;
    l.rule_hash = shared_hash(compiled_.rule_hash);
    l.mode = shared_mode(mode_);
    l.result = result_;
    l.no_candidates_stage = stage_;
    l.len_combos = len_combos_;
    l.U = compiled_.construction.U;
    // Units are reported only for a race that bets.
    l.units_B = result_ == "bets" ? units_B_ : std::nullopt;
    l.n = n_;
    l.cut_reason = cut_reason_;
    l.dropped_by_U = dropped_by_U_;
    l.dropped_by_budget = dropped_by_budget_;
    l.short_picks = short_picks_;
    l.short_partners = short_partners_;
    l.cancel_pre_removed = cancel_pre_removed_;
    const auto& rc = compiled_.referenced_columns.race_cond;
    l.headcount_t8_dependent = std::find(rc.begin(), rc.end(), "headcount_at_sale") != rc.end() ? 1 : 0;
    const Value* start = race_.get("start_time");
    l.start_time = start ? value_json(*start) : json(nullptr);
    const Value* before = race_.get("henkomae_hasso_jikoku");
    // Marked as changed only when an earlier time is present, not null and not "0000".
    l.start_time_changed = before && !is_null(*before) && text_form(*before) != "0000" ? 1 : 0;
    for (const auto& [combo, status] : counters_.odds_status_keys) l.odds_status_counts[status] += 1;
    l.missing_counts = counters_.missing;
    if (current_) {
      for (const auto& h : sale_) {
        if (!h.prev) continue;
        if (const Value* v = h.prev->get("prev_skipped_noncentral"); v && !is_null(*v)) {
          const auto k = int_of(*v);
          // Throws instead of skipping the value, which would make the total too low without a
          // sign.
          if (!k) throw ValueError("prev_skipped_noncentral is not an integer: " + value_literal(*v));
          l.prev_skipped_noncentral += *k;
        }
        if (const Value* r = h.prev->get("prev_missing_reason");
            r && std::holds_alternative<std::string>(*r) && std::get<std::string>(*r) == "prev_out_of_window") {
          l.prev_out_of_window += 1;
        }
      }
    }
    l.zero_filled_count = counters_.zero_filled;
    // Allocation and board flags share one sorted set, so a flag raised twice appears once and the
    // joined text has a stable order.
    std::set<std::string> flags(alloc_flags_.begin(), alloc_flags_.end());
    for (int b : kReportedBoards) {
      const OddsBoard* board = boards_.fetched(b);
      if (!board) continue;
      for (const auto& f : board->degrade_flags()) {
        // `rfind` from position 0 is a prefix test. The count is taken before the set merges
        // flags, so the same flag on two boards counts twice.
        if (f.rfind("stale_odds:", 0) == 0) l.stale_count += 1;
        flags.insert(f);
      }
    }
    for (const auto& f : flags) l.degrade_flags += (l.degrade_flags.empty() ? "" : ",") + f;
    l.B_eff = B_eff_;
    return l;
  }

  const CompiledRule& compiled_;
  // Held by reference, like the rule and the options: the caller's objects must outlive this one.
  const std::string& race_id_;
  EntrySource& es_;
  const BetsOptions& options_;
  LazyBoards boards_;
  // Shared by the second race pass, filter, scoring, ranking and staking; the ledger reports the
  // totals.
  EvalCounters counters_;

  std::string mode_;
  int bet_type_ = 0;
  RaceRow race_;
  std::vector<HorseRow> sale_;
  std::vector<const HorseRow*> sale_ptrs_;
  std::vector<const HorseRow*> kept_;
  bool current_ = false;  // the sale horses are the current horses
  std::optional<TransformMaps> score_tx_;
  std::optional<TransformMaps> filter_tx_;

  std::string result_;
  std::optional<std::string> stage_;
  std::int64_t len_combos_ = 0;
  // Set only when the stakes share a budget.
  std::optional<std::int64_t> units_B_;
  std::int64_t n_ = 0;
  std::string cut_reason_ = "none";
  std::int64_t dropped_by_U_ = 0;
  std::int64_t dropped_by_budget_ = 0;
  std::int64_t short_picks_ = 0;
  std::int64_t short_partners_ = 0;
  std::int64_t cancel_pre_removed_ = 0;
  std::optional<std::int64_t> B_eff_;
  std::vector<std::string> alloc_flags_;
};

}  // namespace

EntryColumns columns_read(const CompiledRule& compiled, const ColumnMeta& meta) {
  // The ledger's race and previous-race columns, the gate report's class,
  // and each referenced column wherever its catalogue row places it.
  EntryColumns out{{"start_time", "henkomae_hasso_jikoku", "class_code"},
                   {"umaban", "horse_id", "ijo_kubun"},
                   {"horse_id", "prev_skipped_noncentral", "prev_missing_reason"},
                   code_of(compiled.construction.bet_type)};
  const ReferencedColumns& refs = compiled.referenced_columns;
  for (const auto* names : {&refs.filter, &refs.race_cond, &refs.rank_key, &refs.score}) {
    for (const std::string& name : *names) {
      const ColumnMetaRow* row = meta.by_logical(name);
      // A name the catalogue does not know adds nothing.
      if (!row) continue;
      // The column goes on all three lists, whichever table holds it. Names used in several parts
      // of the rule are added again; repeats are not removed here.
      for (auto* list : {&out.race, &out.entry, &out.prev}) list->push_back(row->column);
    }
  }
  return out;
}

BetsResult bets_for_race(const CompiledRule& compiled, const std::string& race_id, EntrySource& entry_source,
                         OddsProvider& odds_provider, const ColumnMeta& /*meta*/, const BetsOptions& options) {
  // A fresh object per race, so no counts or horses carry over from another one.
  Determination d(compiled, race_id, entry_source, odds_provider, options);
  return d.run();
}

FilterPass filter_pass_for_race(const CompiledRule& compiled, const std::string& race_id, EntrySource& entry_source,
                                OddsProvider& odds_provider, const ColumnMeta& /*meta*/, const BetsOptions& options) {
  Determination d(compiled, race_id, entry_source, odds_provider, options);
  // The race passes the same data checks as when betting, so this call throws in the same cases;
  // only the score maps are left out.
  const bool target = d.through_filter(true);
  // An empty list has two meanings, told apart by `target`: the race is no target, or it is one
  // and the filter kept no horse.
  return FilterPass{race_id, target, target ? d.kept_numbers() : std::vector<int>{}};
}

}  // namespace trv::engine

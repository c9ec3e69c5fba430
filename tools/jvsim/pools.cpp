// Pari-mutuel pools of a race: votes per combination from the public's view
// of the horses, final odds after the payout rates, official payouts with
// dead-heat splits, refunds of horses scratched after the sale and the
// special payout where no vote hit.

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/numeric.hpp"
#include "tools/jvsim/world.hpp"

namespace trv::jvsim {
namespace {

// Numbers the combinations of each bet type for a full card of 18 horses, in both directions:
// horses[bt][c] gives the numbers, the arrays below give c. The sizes are 18, 18, 36, 153, 153,
// 306, 816 and 4896, and harville() sizes its vectors to match. For unordered bets only the
// ascending slots are filled. Every other slot holds 0, which is also the index of a real
// combination, so numbers must be sorted before a lookup.
struct ComboTables {
  std::array<std::vector<std::array<int, 3>>, 9> horses;
  int pair[19][19] = {};
  int opair[19][19] = {};
  int waku[9][9] = {};
  int triple[19][19][19] = {};
  int otriple[19][19][19] = {};

  ComboTables() {
    for (int i = 1; i <= 18; ++i) {
      horses[1].push_back({i, 0, 0});
      horses[2].push_back({i, 0, 0});
    }
    // b starts at a because a bracket can pair with itself, which gives 8 + 7 + ... + 1 = 36
    // pairs: 1-1 is 0, 1-8 is 7 and 2-2 is 8.
    for (int a = 1; a <= 8; ++a)
      for (int b = a; b <= 8; ++b) {
        waku[a][b] = static_cast<int>(horses[3].size());
        horses[3].push_back({a, b, 0});
      }
    for (int i = 1; i <= 18; ++i)
      for (int j = i + 1; j <= 18; ++j) {
        pair[i][j] = static_cast<int>(horses[4].size());
        horses[4].push_back({i, j, 0});
        // Bet type 5 takes the same pairs in the same order as 4, so pair[][] serves both.
        horses[5].push_back({i, j, 0});
      }
    for (int i = 1; i <= 18; ++i)
      for (int j = 1; j <= 18; ++j)
        if (i != j) {
          opair[i][j] = static_cast<int>(horses[6].size());
          horses[6].push_back({i, j, 0});
        }
    for (int i = 1; i <= 18; ++i)
      for (int j = i + 1; j <= 18; ++j)
        for (int k = j + 1; k <= 18; ++k) {
          triple[i][j][k] = static_cast<int>(horses[7].size());
          horses[7].push_back({i, j, k});
        }
    for (int i = 1; i <= 18; ++i)
      for (int j = 1; j <= 18; ++j)
        for (int k = 1; k <= 18; ++k)
          if (i != j && j != k && i != k) {
            otriple[i][j][k] = static_cast<int>(horses[8].size());
            horses[8].push_back({i, j, k});
          }
  }
};

// The static is built on the first call, once even with several threads, and is read-only from
// then on.
const ComboTables& tables() {
  static const ComboTables t;
  return t;
}

constexpr int kSpecialPayoutYen = 70;
// As an exponent above 1 it widens the gaps: a horse with twice the place probability of another
// gets about 2.5 times its weight.
constexpr double kPlaceSharpen = 1.3;

// Payout per 100 yen of one winning combination: the net pool less the
// stakes of all winning combinations, split equally among them, over the
// combination's votes, plus the stake; rounded down to 10 yen, at least 100.
std::int64_t payout_yen(std::int64_t valid_total, int rate, std::int64_t winning_votes, int k, std::int64_t votes) {
  // A vote is a stake of 100 yen. With 10000 valid votes, a rate of 800 and one winner with 3000
  // votes, n is 500000000 and d 3000000; 100 + n / d is 266.7, which rounds down to 260 yen. With
  // 9000 winning votes n is negative and the result of 80 is raised to 100. votes must be above
  // zero, as it is part of the divisor.
  const std::int64_t n = valid_total * 100 * rate - 100000 * winning_votes;  // thousandths of a yen
  const std::int64_t d = 1000LL * k * votes;
  const std::int64_t p = common::floor_div(100 * d + n, 10 * d) * 10;
  return std::max<std::int64_t>(100, p);
}

// Odds are kept in tenths: 260 yen per 100 become 26, meaning 2.6. Payouts are multiples of 10
// here, so nothing is lost.
std::int64_t odds_from_payout(std::int64_t yen) { return yen / 10; }

// Odds of a combination that is the only winner.
std::int64_t single_odds(std::int64_t valid_total, int rate, std::int64_t votes) {
  return odds_from_payout(payout_yen(valid_total, rate, votes, 1, votes));
}

// Popularity by votes: 1 for the most backed; equal votes share a rank.
template <class Flags>
void rank_by_votes(const std::vector<std::int64_t>& votes, const Flags& counted, std::vector<int>& out) {
  out.assign(votes.size(), 0);
  std::vector<int> idx;
  for (std::size_t i = 0; i < votes.size(); ++i)
    if (counted[i] && votes[i] > 0) idx.push_back(static_cast<int>(i));
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return votes[a] > votes[b]; });
  // Votes of 50, 30, 30 and 10 get the ranks 1, 2, 2 and 4. Combinations that are not counted or
  // have no votes keep rank 0.
  for (std::size_t r = 0; r < idx.size(); ++r) {
    if (r > 0 && votes[idx[r]] == votes[idx[r - 1]])
      out[idx[r]] = out[idx[r - 1]];
    else
      out[idx[r]] = static_cast<int>(r) + 1;
  }
}

struct Harville {
  std::vector<double> win, place, bracket, quinella, wide, exacta, trio, trifecta;
};

// Public probabilities of every combination from the win chances `q`
// (indexed by horse number, 0 for horses not on sale), by Harville's rule.
Harville harville(const std::array<double, kMaxRunners + 1>& q, int n, const std::vector<int>& waku, int places) {
  // Each further place is shared among the horses left: with chances of 0.5, 0.3 and 0.2, the
  // order 1-2 has 0.5 * 0.3 / 0.5 = 0.3, and the quinella adds 0.3 * 0.5 / 0.7 for the order 2-1.
  // The divisors stay above zero as long as the chances add up to no more than one. The vectors
  // have the full 18-horse size whatever n is, so that the table indices fit.
  const auto& t = tables();
  Harville h;
  h.win.assign(18, 0.0);
  h.place.assign(18, 0.0);
  h.bracket.assign(36, 0.0);
  h.quinella.assign(153, 0.0);
  h.wide.assign(153, 0.0);
  h.exacta.assign(306, 0.0);
  h.trio.assign(816, 0.0);
  h.trifecta.assign(4896, 0.0);
  std::vector<double> place2(19, 0.0), place3(19, 0.0);
  for (int i = 1; i <= n; ++i) {
    if (q[i] <= 0) continue;
    h.win[i - 1] = q[i];
    place2[i] += q[i];
    place3[i] += q[i];
    for (int j = 1; j <= n; ++j) {
      if (j == i || q[j] <= 0) continue;
      const double pij = q[i] * q[j] / (1.0 - q[i]);
      h.exacta[t.opair[i][j]] += pij;
      h.quinella[t.pair[std::min(i, j)][std::max(i, j)]] += pij;
      place2[j] += pij;
      place3[j] += pij;
      const int wa = std::min(waku[i], waku[j]), wb = std::max(waku[i], waku[j]);
      h.bracket[t.waku[wa][wb]] += pij;
      for (int k = 1; k <= n; ++k) {
        if (k == i || k == j || q[k] <= 0) continue;
        const double pijk = pij * q[k] / (1.0 - q[i] - q[j]);
        // Each order of three is visited once, so this is a plain assignment; the bets below
        // collect several orders and have to add.
        h.trifecta[t.otriple[i][j][k]] = pijk;
        // Three swaps sort the numbers, as triple and pair are filled for ascending numbers only.
        // Each order then counts for its three pairs, so the wide probabilities add up to about 3
        // with three or more horses; settle_pools() divides by the sum of its weights.
        int a = i, b = j, c = k;
        if (a > b) std::swap(a, b);
        if (b > c) std::swap(b, c);
        if (a > b) std::swap(a, b);
        h.trio[t.triple[a][b][c]] += pijk;
        place3[k] += pijk;
        h.wide[t.pair[a][b]] += pijk;
        h.wide[t.pair[a][c]] += pijk;
        h.wide[t.pair[b][c]] += pijk;
      }
    }
  }
  for (int i = 1; i <= n; ++i) h.place[i - 1] = places == 2 ? place2[i] : place3[i];
  return h;
}

// The first three horses of every order the official placings allow
// (horses that dead-heat may stand in either order).
std::vector<std::array<int, 3>> valid_orders(const Race& race) {
  // Horses with the same finish form a group, and every permutation of the groups is tried. With
  // horse 5 first, 3 and 7 level in second and 1 fourth, the results are 5-3-7 and 5-7-3. The set
  // merges orders that differ only behind third place. With fewer than three finishers the rest of
  // an order is 0, and with none the one result is 0-0-0, so callers must test for 0.
  std::vector<std::pair<int, int>> placed;  // (finish, umaban)
  for (const Runner& r : race.runners)
    if (r.finish > 0) placed.push_back({r.finish, r.umaban});
  std::sort(placed.begin(), placed.end());
  std::vector<std::vector<int>> groups;
  for (std::size_t i = 0; i < placed.size() && i < 6; ++i) {
    if (i > 0 && placed[i].first == placed[i - 1].first)
      groups.back().push_back(placed[i].second);
    else
      groups.push_back({placed[i].second});
  }
  std::set<std::array<int, 3>> out;
  std::vector<std::vector<int>> perm = groups;
  // next_permutation() reaches every order only when it starts from the ascending one.
  for (auto& g : perm) std::sort(g.begin(), g.end());
  // Walk the cartesian product of the groups' permutations.
  while (true) {
    std::array<int, 3> head{0, 0, 0};
    int k = 0;
    for (const auto& g : perm)
      for (int h : g)
        if (k < 3) head[k++] = h;
    out.insert(head);
    // The groups turn like the wheels of a counter: a group that has run through its permutations
    // is back in ascending order and passes the step on to the next group. When the last group has
    // wrapped too, every order has been seen.
    std::size_t gi = 0;
    while (gi < perm.size() && !std::next_permutation(perm[gi].begin(), perm[gi].end())) ++gi;
    if (gi == perm.size()) break;
  }
  return {out.begin(), out.end()};
}

}  // namespace

int combo_count(int bet_type) { return static_cast<int>(tables().horses[bet_type].size()); }

std::array<int, 3> combo_horses(int bet_type, int index) { return tables().horses[bet_type][index]; }

// Bet types 4, 5 and 7 accept the horses in any order, so 7-3 finds 3-7; 6 and 8 take them as
// first, second and third. Type 3 expects bracket numbers, not horse numbers. The numbers must not
// be 0, nor repeat outside type 3, because such a lookup reads an unfilled slot or lies outside
// the table.
int combo_index(int bet_type, int a, int b, int c) {
  const auto& t = tables();
  switch (bet_type) {
    case 1:
    case 2: return a - 1;
    case 3: return t.waku[std::min(a, b)][std::max(a, b)];
    case 4:
    case 5: return t.pair[std::min(a, b)][std::max(a, b)];
    case 6: return t.opair[a][b];
    case 7: {
      int x = a, y = b, z = c;
      if (x > y) std::swap(x, y);
      if (y > z) std::swap(y, z);
      if (x > y) std::swap(x, y);
      return t.triple[x][y][z];
    }
    default: return t.otriple[a][b][c];
  }
}

// Brackets take one digit each and horses two: brackets 1 and 8 give 18, horses 3 and 12 give
// 0312.
std::string combo_text(int bet_type, int index) {
  const auto h = combo_horses(bet_type, index);
  char buf[16];
  switch (bet_type) {
    case 1:
    case 2: std::snprintf(buf, sizeof buf, "%02d", h[0]); break;
    case 3: std::snprintf(buf, sizeof buf, "%d%d", h[0], h[1]); break;
    case 4:
    case 5:
    case 6: std::snprintf(buf, sizeof buf, "%02d%02d", h[0], h[1]); break;
    default: std::snprintf(buf, sizeof buf, "%02d%02d%02d", h[0], h[1], h[2]); break;
  }
  return buf;
}

// The part of the pool that is paid back, in thousandths: 775 means 77.5%. payout_yen() counts on
// this unit.
int payout_rate_per_mille(int bet_type) {
  switch (bet_type) {
    case 1:
    case 2: return 800;
    case 3:
    case 4:
    case 5: return 775;
    case 6:
    case 7: return 750;
    default: return 725;
  }
}

// Settles a race whose runners, placings and win chances q are already set. It first fixes the
// paid places and the bracket refunds, then for each bet type draws the votes, finds the winners,
// and works out payouts and boards. The runners must carry the numbers 1 to n, with n at most 18,
// since the loops take a horse's number as its index. The votes come from rng in bet-type order,
// so an added draw changes all later pools.
void settle_pools(Race& race, Rng& rng, double sales_yen) {
  const auto& t = tables();
  const int n = static_cast<int>(race.runners.size());
  std::vector<char> on_sale(19, 0), valid(19, 0);
  std::vector<int> waku(19, 0);
  for (const Runner& r : race.runners) {
    // A horse with cancel_pre was not on sale at all. A refunded one was sold and its stakes go
    // back, so it is on sale but not valid.
    on_sale[r.umaban] = !r.cancel_pre;
    valid[r.umaban] = !r.cancel_pre && !r.refunded;
    waku[r.umaban] = r.waku;
  }
  int starters = 0;
  for (int i = 1; i <= n; ++i) starters += valid[i] ? 1 : 0;
  // Seven valid horses pay two places, eight pay three. harville() needs this number, so it must
  // be set before that call.
  race.places_paid = starters <= 7 ? 2 : 3;
  const Harville h = harville(race.q, n, waku, race.places_paid);

  // Brackets: on-sale and valid horses per bracket.
  std::array<int, 9> wsale{}, wvalid{};
  for (int i = 1; i <= n; ++i) {
    if (on_sale[i]) ++wsale[waku[i]];
    if (valid[i]) ++wvalid[waku[i]];
  }
  race.waku_refund.fill(false);
  race.dowaku_refund.fill(false);
  for (int w = 1; w <= 8; ++w) {
    // When a bracket loses all the horses it had on sale, each pair with that bracket is refunded.
    // When it had two or more and just one is left, only its pair with itself is: with 15 and 16
    // in bracket 8 and 16 out, 8-8 is refunded and 7-8 stands.
    if (wsale[w] > 0 && wvalid[w] == 0) race.waku_refund[w] = true;
    else if (wsale[w] >= 2 && wvalid[w] < 2) race.dowaku_refund[w] = true;
  }
  // This goes by registered horses, so later scratches do not take the bracket pool away.
  const bool bracket_sold = race.n_registered >= 9;

  // Shares of the race's sales by bet type, and the public's noise.
  static constexpr double share[9] = {0, 0.065, 0.075, 0.03, 0.10, 0.065, 0.065, 0.18, 0.42};
  // Like the shares, this is indexed by bet type with 0 unused. The shares add up to 1, so
  // sales_yen is the money of all eight pools together, before the noise on each.
  static constexpr double noise[9] = {0, 0.04, 0.10, 0.12, 0.18, 0.18, 0.20, 0.25, 0.30};
  // Some money lands on every combination (boxes, birthdays, hunches).
  static constexpr double spread[9] = {0, 0, 0.004, 0.02, 0.02, 0.02, 0.03, 0.04, 0.05};

  const auto orders = valid_orders(race);

  for (int bt = 1; bt <= 8; ++bt) {
    Pool& pool = race.pools[bt];
    pool = Pool{};
    pool.sold = bt != 3 || bracket_sold;
    if (!pool.sold) continue;
    const int count = combo_count(bt);
    const std::vector<double>* p = nullptr;
    switch (bt) {
      case 1: p = &h.win; break;
      case 2: p = &h.place; break;
      case 3: p = &h.bracket; break;
      case 4: p = &h.quinella; break;
      case 5: p = &h.wide; break;
      case 6: p = &h.exacta; break;
      case 7: p = &h.trio; break;
      default: p = &h.trifecta; break;
    }
    // Which combinations exist on this card, are on sale, and are refunded.
    std::vector<char> exists(count, 0), sale(count, 0), refunded(count, 0);
    for (int c = 0; c < count; ++c) {
      const auto& hs = t.horses[bt][c];
      if (bt == 3) {
        const int a = hs[0], b = hs[1];
        bool any_a = false, any_b = false;
        int na = 0;
        for (int i = 1; i <= n; ++i) {
          if (waku[i] == a) any_a = true, ++na;
          if (waku[i] == b) any_b = true;
        }
        // A bracket's pair with itself needs two horses in the bracket, and two of them on sale to
        // be sold.
        exists[c] = any_a && any_b && (a != b || na >= 2);
        sale[c] = exists[c] && wsale[a] > 0 && wsale[b] > 0 && (a != b || wsale[a] >= 2);
        refunded[c] = sale[c] && (race.waku_refund[a] || race.waku_refund[b] || (a == b && race.dowaku_refund[a]));
        continue;
      }
      // The tables cover 18 horses, so a number above n rules the combination out: a card of 12
      // has 66 of the 153 pairs. Zeros only pad the shorter combinations.
      bool ex = true, sa = true, rf = false;
      for (int x : hs) {
        if (x == 0) continue;
        if (x > n) ex = false;
        else {
          if (!on_sale[x]) sa = false;
          if (on_sale[x] && !valid[x]) rf = true;
        }
      }
      exists[c] = ex;
      sale[c] = ex && sa;
      refunded[c] = sale[c] && rf;
    }
    // Votes: the pool's size times the public's probability with its noise.
    const double target = sales_yen * share[bt] * lognormal_factor(rng, 0.10) / 100.0;
    // The target counts votes, not yen: sales of 100 million with a share of 0.065 make about
    // 65000 win votes before the noise.
    pool.votes.assign(count, 0);
    std::vector<char> counted(count, 0);
    for (int c = 0; c < count; ++c) counted[c] = sale[c] && !refunded[c];
    if (bt == 8) {
      // Trifecta votes serve the totals and the winners only: the records
      // carry no per-combination trifecta votes, so only those are drawn.
      double psum = 0.0, prefund = 0.0;
      int nsale = 0;
      for (int c = 0; c < count; ++c)
        if (sale[c]) {
          psum += (*p)[c];
          ++nsale;
        }
      for (int c = 0; c < count; ++c)
        if (refunded[c]) prefund += (1.0 - spread[bt]) * (*p)[c] / psum + spread[bt] / nsale;
      // prefund is already a share of the pool, since each of its terms was divided by the sum, so
      // the divisor becomes 1.
      psum = 1.0;
      pool.total = static_cast<std::int64_t>(target);
      pool.refund = static_cast<std::int64_t>(target * prefund / psum);
      pool.popularity.assign(count, 0);
    } else {
      std::vector<double> w(count, 0.0);
      double wsum = 0.0;
      for (int c = 0; c < count; ++c) {
        if (!sale[c]) continue;
        // Place money follows the favourites more than the win odds do.
        const double base = bt == 2 ? det_exp(kPlaceSharpen * det_log((*p)[c])) : (*p)[c];
        // Only combinations on sale draw noise, and dividing by wsum below turns the weights into
        // shares whatever their probabilities add up to.
        w[c] = base * lognormal_factor(rng, noise[bt]);
        wsum += w[c];
      }
      int nsale = 0;
      for (int c = 0; c < count; ++c) nsale += sale[c] ? 1 : 0;
      // Each combination on sale gets an equal part of the spread on top of its weighted share, so
      // an outsider is rarely left without votes. Adding a uniform draw before the fraction is cut
      // off rounds at random: 12.3 becomes 13 in about 30% of cases and 12 otherwise, which keeps
      // the average.
      for (int c = 0; c < count; ++c)
        if (sale[c])
          pool.votes[c] = static_cast<std::int64_t>(
              target * ((1.0 - spread[bt]) * w[c] / wsum + spread[bt] / nsale) + rng.uniform());
      // The total is summed from the whole votes, not taken from the target, so it matches the
      // votes that payouts are computed from.
      for (int c = 0; c < count; ++c) {
        pool.total += pool.votes[c];
        if (refunded[c]) pool.refund += pool.votes[c];
      }
      rank_by_votes(pool.votes, counted, pool.popularity);
    }
    pool.refund_flag = pool.refund > 0;

    const std::int64_t valid_total = pool.total - pool.refund;
    const int rate = payout_rate_per_mille(bt);

    // Winning combinations.
    std::set<int> winners;
    // A set is needed because several orders can name the same combination, as both orders of a
    // dead heat for first do for the quinella. Going through all orders also brings in the extra
    // winners: with two horses level in third, type 5 pays each of them with the first and the
    // second, but not the two together.
    for (const auto& o : orders) {
      auto add = [&](int c) { winners.insert(c); };
      switch (bt) {
        case 1: if (o[0]) add(combo_index(1, o[0])); break;
        case 2:
          for (int k = 0; k < race.places_paid; ++k)
            if (o[k]) add(combo_index(2, o[k]));
          break;
        case 3: if (o[1]) add(combo_index(3, waku[o[0]], waku[o[1]])); break;
        case 4: if (o[1]) add(combo_index(4, o[0], o[1])); break;
        case 5:
          // A winning pair here needs three finishers; with fewer, the pool has no winner and ends
          // in the special payout.
          if (o[2]) {
            add(combo_index(5, o[0], o[1]));
            add(combo_index(5, o[0], o[2]));
            add(combo_index(5, o[1], o[2]));
          }
          break;
        case 6: if (o[1]) add(combo_index(6, o[0], o[1])); break;
        case 7: if (o[2]) add(combo_index(7, o[0], o[1], o[2])); break;
        default: if (o[2]) add(combo_index(8, o[0], o[1], o[2])); break;
      }
    }
    if (bt == 8) {
      // The winners' votes are drawn from the pool without its refunds, so the probabilities are
      // rescaled over the counted combinations. As the other votes do not exist, the rank comes
      // from the probabilities: one more than the number of combinations with a higher one.
      double psum = 0.0;
      int nvalid = 0;
      for (int c = 0; c < count; ++c)
        if (counted[c]) psum += (*p)[c], ++nvalid;
      for (int c : winners) {
        if (!counted[c]) continue;
        const double share_c = (1.0 - spread[bt]) * (*p)[c] / psum + spread[bt] / nvalid;
        pool.votes[c] = static_cast<std::int64_t>(static_cast<double>(pool.total - pool.refund) * share_c *
                                                      lognormal_factor(rng, noise[bt]) / 1.046 +
                                                  rng.uniform());
        int rank = 1;
        for (int x = 0; x < count; ++x)
          if (counted[x] && (*p)[x] > (*p)[c]) ++rank;
        pool.popularity[c] = rank;
      }
    }
    std::vector<int> hit;
    std::int64_t hit_votes = 0;
    for (int c : winners)
      if (pool.votes[c] > 0 && !refunded[c]) {
        hit.push_back(c);
        hit_votes += pool.votes[c];
      }
    // Index -1 stands for no combination, so code that reads the payouts must not pass it to
    // combo_horses().
    if (hit.empty()) {
      pool.special = true;
      pool.payouts.push_back({-1, kSpecialPayoutYen, 0});
    } else {
      // All hits share the net profit equally, and each divides its part by its own votes. With
      // 10000 valid votes at 800 and two winners with 2000 and 1000 votes, 500000 yen remain after
      // their stakes, 250000 for each: 100 + 125 pays 220 yen after rounding, 100 + 250 pays 350.
      for (int c : hit)
        pool.payouts.push_back({c, payout_yen(valid_total, rate, hit_votes, static_cast<int>(hit.size()),
                                              pool.votes[c]),
                                pool.popularity[c]});
    }

    // Final odds of the boards that the odds records carry.
    if (bt <= 5) {
      pool.odds.assign(count, OddsCell{});
      for (int c = 0; c < count; ++c) {
        OddsCell& cell = pool.odds[c];
        if (!exists[c]) continue;
        const auto& hs = t.horses[bt][c];
        // A horse that was never on sale decides first, even if another one in the combination was
        // refunded later. Bracket pairs skip this test because hs holds brackets there; a pair
        // that is not on sale stays blank.
        bool pre = false;
        if (bt != 3)
          for (int x : hs)
            if (x && !on_sale[x]) pre = true;
        if (pre) {
          cell.state = OddsCell::CancelPre;
          continue;
        }
        if (!sale[c]) continue;
        if (refunded[c]) {
          cell.state = OddsCell::CancelPost;
          continue;
        }
        const std::int64_t v = pool.votes[c];
        // This must come before the odds, which divide by the votes.
        if (v == 0) {
          cell.state = OddsCell::NoVote;
          continue;
        }
        cell.state = OddsCell::Ok;
        cell.popularity = pool.popularity[c];
        if (bt == 1 || bt == 3 || bt == 4) {
          cell.low = single_odds(valid_total, rate, v);
          continue;
        }
        if (bt == 2) {
          // Lowest and highest payout over the horses that could place with it.
          std::vector<std::int64_t> others;
          for (int j = 1; j <= n; ++j)
            if (j != hs[0] && valid[j] && pool.votes[j - 1] > 0) others.push_back(pool.votes[j - 1]);
          std::sort(others.begin(), others.end());
          // The payout is lowest when the most backed horses place as well and highest when the
          // least backed do. With v = 2000, other votes of 4000, 2500, 1000 and 500, 10000 in all,
          // a rate of 800 and three places, big is 8500 and small 3500: the low end is raised to
          // 100 yen, the high end is 170, so the range is 1.0 to 1.7. m is smaller when too few
          // others have votes.
          const int m = std::min<int>(race.places_paid - 1, static_cast<int>(others.size()));
          std::int64_t big = v, small = v;
          for (int k = 0; k < m; ++k) {
            big += others[others.size() - 1 - k];
            small += others[k];
          }
          cell.low = odds_from_payout(payout_yen(valid_total, rate, big, m + 1, v));
          cell.high = odds_from_payout(payout_yen(valid_total, rate, small, m + 1, v));
          continue;
        }
        // Quinella place: the third horse decides the other two winning pairs.
        const int a = hs[0], b = hs[1];
        // With a third horse x, the pairs a-b, a-x and b-x win, hence the 3 in the payouts below.
        // -1 marks that no x has been seen; if none is valid, both sums become 0 and low equals
        // high.
        std::int64_t big = -1, small = -1;
        for (int x = 1; x <= n; ++x) {
          if (x == a || x == b || !valid[x]) continue;
          const std::int64_t o = pool.votes[t.pair[std::min(a, x)][std::max(a, x)]] +
                                 pool.votes[t.pair[std::min(b, x)][std::max(b, x)]];
          if (big < 0 || o > big) big = o;
          if (small < 0 || o < small) small = o;
        }
        if (big < 0) big = small = 0;
        cell.low = odds_from_payout(payout_yen(valid_total, rate, v + big, 3, v));
        cell.high = odds_from_payout(payout_yen(valid_total, rate, v + small, 3, v));
      }
    }
  }

  // The win pool is sold for every race, so its board is filled here. A runner without an Ok cell
  // gets 0 for both values.
  for (Runner& r : race.runners) {
    const OddsCell& cell = race.pools[1].odds[r.umaban - 1];
    r.win_odds_x10 = cell.state == OddsCell::Ok ? static_cast<int>(cell.low) : 0;
    r.popularity = cell.state == OddsCell::Ok ? cell.popularity : 0;
  }
}

// Computes boards for any set of votes, with the rules that settle_pools() uses for the final
// ones; a change to the ranges there belongs here too. settle_pools() must have run, because its
// final board tells which cells are blank or were never on sale. For each sold pool, votes and
// live need one entry per combination, or votes must be empty, which leaves the board empty and
// the total 0.
std::array<std::vector<OddsCell>, 6> odds_from_votes(const Race& race, int now,
                                                     const std::array<std::vector<std::int64_t>, 6>& votes,
                                                     const std::array<std::vector<bool>, 6>& live,
                                                     std::array<std::int64_t, 6>& totals) {
  const auto& t = tables();
  const int n = static_cast<int>(race.runners.size());
  std::vector<bool> on_sale(19, false), gone(19, false);
  for (const Runner& r : race.runners) {
    on_sale[r.umaban] = !r.cancel_pre;
    // A horse that is refunded in the end still counts until the minute of its scratch.
    gone[r.umaban] = r.refunded && r.scratch_time <= now;
  }
  std::array<std::vector<OddsCell>, 6> out;
  totals.fill(0);
  for (int bt = 1; bt <= 5; ++bt) {
    const Pool& pool = race.pools[bt];
    if (!pool.sold || votes[bt].empty()) continue;
    const int count = combo_count(bt);
    const std::vector<std::int64_t>& v = votes[bt];
    // Only live votes enter the total, so it is already net of refunds, unlike pool.total.
    for (int c = 0; c < count; ++c)
      if (live[bt][c]) totals[bt] += v[c];
    std::vector<int> pop;
    rank_by_votes(v, live[bt], pop);
    const int rate = payout_rate_per_mille(bt);
    auto& cells = out[bt];
    cells.assign(count, OddsCell{});
    for (int c = 0; c < count; ++c) {
      const OddsCell& fin = pool.odds[c];
      OddsCell& cell = cells[c];
      if (fin.state == OddsCell::Blank) continue;
      if (fin.state == OddsCell::CancelPre) {
        cell.state = OddsCell::CancelPre;
        continue;
      }
      if (!live[bt][c]) {
        cell.state = OddsCell::CancelPost;
        continue;
      }
      if (v[c] == 0) {
        cell.state = OddsCell::NoVote;
        continue;
      }
      cell.state = OddsCell::Ok;
      cell.popularity = pop[c];
      const std::int64_t total = totals[bt];
      if (bt == 1 || bt == 3 || bt == 4) {
        cell.low = single_odds(total, rate, v[c]);
      } else if (bt == 2) {
        // others is gathered again for each cell, as the horse itself has to be left out.
        std::vector<std::int64_t> others;
        const int me = combo_horses(2, c)[0];
        for (int j = 1; j <= n; ++j)
          if (j != me && live[bt][j - 1] && v[j - 1] > 0) others.push_back(v[j - 1]);
        std::sort(others.begin(), others.end());
        const int m = std::min<int>(race.places_paid - 1, static_cast<int>(others.size()));
        std::int64_t big = v[c], small = v[c];
        for (int k = 0; k < m; ++k) {
          big += others[others.size() - 1 - k];
          small += others[k];
        }
        cell.low = odds_from_payout(payout_yen(total, rate, big, m + 1, v[c]));
        cell.high = odds_from_payout(payout_yen(total, rate, small, m + 1, v[c]));
      } else {
        const auto hs = combo_horses(5, c);
        std::int64_t big = -1, small = -1;
        for (int x = 1; x <= n; ++x) {
          // The third horse must still be in the race at this minute; live[] speaks of pairs, so
          // the horse is checked on its own.
          if (x == hs[0] || x == hs[1] || !on_sale[x] || gone[x]) continue;
          const std::int64_t o = v[t.pair[std::min(hs[0], x)][std::max(hs[0], x)]] +
                                 v[t.pair[std::min(hs[1], x)][std::max(hs[1], x)]];
          if (big < 0 || o > big) big = o;
          if (small < 0 || o < small) small = o;
        }
        if (big < 0) big = small = 0;
        cell.low = odds_from_payout(payout_yen(total, rate, v[c] + big, 3, v[c]));
        cell.high = odds_from_payout(payout_yen(total, rate, v[c] + small, 3, v[c]));
      }
    }
  }
  return out;
}

std::array<std::vector<OddsCell>, 6> intermediate_odds(const Race& race, int minutes, std::uint64_t key,
                                                       std::array<std::int64_t, 6>& totals) {
  // The close is taken as two minutes before the start: for a start at 15:40, minute 940, 30
  // minutes before the close is 908, or 15:08.
  const int now = race.spec.start - 2 - minutes;  // minute of the day
  std::vector<bool> gone(19, false);
  for (const Runner& r : race.runners) gone[r.umaban] = r.refunded && r.scratch_time <= now;
  // Money comes in late: a share of the final votes, with a drift that
  // fades as the close nears.
  const double f = 1.0 / (1.0 + minutes / 40.0);
  std::array<std::vector<std::int64_t>, 6> votes;
  std::array<std::vector<bool>, 6> live;
  for (int bt = 1; bt <= 5; ++bt) {
    const Pool& pool = race.pools[bt];
    if (!pool.sold) continue;
    const int count = combo_count(bt);
    std::vector<std::int64_t>& v = votes[bt];
    v.assign(count, 0);
    live[bt].assign(count, false);
    // Each bet type has its own generator, so an unsold pool does not shift the draws of the
    // others. With the same key, a combination gets the same z at every minute, and its drift
    // shrinks steadily instead of jumping.
    Rng rng(key, {static_cast<std::uint64_t>(bt)});
    for (int c = 0; c < count; ++c) {
      const OddsCell& fin = pool.odds[c];
      if (fin.state == OddsCell::Blank || fin.state == OddsCell::CancelPre) continue;
      const auto hs = combo_horses(bt, c);
      bool out_now = false;
      // Type 3 holds bracket numbers, which must not be looked up in gone[], a list by horse.
      if (bt != 3)
        for (int x : hs)
          if (x && gone[x]) out_now = true;
      // Drawn before the test for scratched horses, so that a scratch between two announcements
      // leaves the draws of the later combinations as they were.
      const double z = rng.normal();
      if (out_now) continue;
      live[bt][c] = true;
      v[c] = static_cast<std::int64_t>(static_cast<double>(pool.votes[c]) * f *
                                       det_exp(0.35 * (1.0 - f) * z));
    }
  }
  return odds_from_votes(race, now, votes, live, totals);
}

}  // namespace trv::jvsim

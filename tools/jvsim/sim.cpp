// The world's day-to-day life: foal crops and careers, the programme of
// each race day, entries, draws and jockeys, race-day changes, the running
// of the races and the workouts before them.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <unordered_set>

#include "tools/jvsim/names.hpp"
#include "tools/jvsim/world.hpp"

namespace trv::jvsim {

using common::CivilDate;

namespace {

// Moves a simulated racing world forward one calendar day at a time, from the January 1st that
// opens the burn-in years to the end of the requested span. People and horses are made first; each
// race day then goes through cards, entries, races, pools, career updates and workouts. What a
// race leaves on a horse or jockey feeds later choices, so days must run in date order. People and
// horses are referred to by index into World's vectors. Random streams come from the seed plus
// tags, and an extra or moved draw changes everything later in that stream. Race days before the
// span are simulated but not sent to the sink.
constexpr Day kNever = 1 << 30;

// The planned role of each place on a card, before class, surface and distance are settled. The
// digit is the age of the horses. Old leaves its class open until card_for sees how many horses
// are ready, and Main may still become a graded, listed, open or class 3 race.
enum class Kind { New2, Maid2, Cond2, New3, Maid3, Cond3, Old, Main, Jump };

}  // namespace

// The class numbers are not a ranking. 1 to 4 follow a horse's wins, capped at four, while 5 means
// raced but winless and so sits below 1. Code that compares with cls >= 2 must deal with 5 first.
const char* class_code(int cls) {
  switch (cls) {
    case 0: return "701";  // newcomer
    case 5: return "703";  // maiden
    case 1: return "005";
    case 2: return "010";
    case 3: return "016";
    default: return "999";  // open
  }
}

namespace {

int month_of(Day d) { return common::civil_from_days(d).month; }

// The format must take exactly one int. Output beyond 31 characters would be cut by snprintf,
// which is far more room than the five- and six-digit codes built here need.
std::string fmt(const char* f, int v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Straight-line interpolation over points sorted by rising x; the table must not be empty. On turf
// 1700 m lies halfway between 94.2 s and 107.2 s and gives 100.7 s. Outside the table the end
// point is scaled in proportion, so 800 m gives 56.0 * 800 / 1000 = 44.8 s.
double interp(const std::vector<std::pair<double, double>>& t, double x) {
  if (x <= t.front().first) return t.front().second * x / t.front().first;
  for (std::size_t i = 1; i < t.size(); ++i)
    if (x <= t[i].first) {
      const double f = (x - t[i - 1].first) / (t[i].first - t[i - 1].first);
      return t[i - 1].second + f * (t[i].second - t[i - 1].second);
    }
  return t.back().second * x / t.back().first;
}

// Winning time in seconds of an open-class race on good going.
double base_seconds(Surface s, int distance) {
  static const std::vector<std::pair<double, double>> turf = {
      {1000, 56.0},  {1200, 68.8},  {1400, 81.5},  {1600, 94.2},  {1800, 107.2}, {2000, 120.2},
      {2200, 133.2}, {2400, 146.0}, {2600, 159.0}, {3000, 184.5}, {3200, 197.5}, {3600, 224.0}};
  static const std::vector<std::pair<double, double>> dirt = {
      {1000, 59.5},  {1150, 68.8},  {1200, 71.9},  {1400, 84.6},  {1600, 97.2}, {1700, 104.4},
      {1800, 111.7}, {2000, 125.0}, {2100, 131.3}, {2400, 151.5}, {2500, 158.5}};
  // Jump races use no table but a steady 15.3 m/s plus ten seconds: 3060 m gives 200 + 10 = 210 s.
  if (s == Surface::Jump) return distance / 15.3 + 10.0;
  return interp(s == Surface::Turf ? turf : dirt, distance);
}

// First prize in units of 100 yen.
std::int64_t first_prize(const RaceSpec& r) {
  std::int64_t man = 0;  // 10,000 yen
  if (r.surface == Surface::Jump) {
    man = r.grade == 'F' ? 6600 : (r.grade == 'G' || r.grade == 'H') ? 3000 : r.cls == 5 ? 800 : 1500;
  } else if (r.grade == 'A') {
    man = 15000;
  } else if (r.grade == 'B') {
    man = 5800;
  } else if (r.grade == 'C') {
    man = 4000;
  } else if (r.grade == 'L') {
    man = 2400;
  } else {
    switch (r.cls) {
      case 0: man = 700; break;
      case 5: man = 550; break;
      case 1: man = 780; break;
      case 2: man = 1060; break;
      case 3: man = 1540; break;
      default: man = 2200; break;
    }
    // A titled race below open class pays a tenth more, so class 2 goes from 1060 to 1166. Open
    // races are left out and keep the 2200 of the default case.
    if (r.grade == 'E' && r.cls != 4) man += man / 10;
  }
  // One man is 10,000 yen and the result counts hundreds of yen, hence the factor 100: 700 man
  // becomes 70,000 units, or 7,000,000 yen.
  return man * 100;
}

// Draws the turnover that run_day hands to settle_pools. The factors multiply: a flat maiden as
// race 12 on a Sunday at a slot 2 course starts from 1.5e8 * 1.15 * 0.75 * 1.1, about 1.42e8,
// before the random spread.
double sales_of(const RaceSpec& r, int slot, Rng& rng) {
  double base;
  if (r.surface == Surface::Jump)
    base = r.grade == 'F' ? 1.5e9 : r.cls == 5 ? 0.9e8 : 1.3e8;
  else if (r.grade == 'A')
    base = 1.0e10;
  else if (r.grade == 'B')
    base = 2.2e9;
  else if (r.grade == 'C')
    base = 1.3e9;
  else if (r.grade == 'L')
    base = 5.5e8;
  else
    switch (r.cls) {
      case 0: base = 1.3e8; break;
      case 5: base = 1.5e8; break;
      case 1: base = 1.9e8; break;
      case 2: base = 2.4e8; break;
      case 3: base = 3.0e8; break;
      default: base = 4.5e8; break;
    }
  if (r.yobi == 2) base *= 1.15;
  if (slot == 2) base *= 0.75;
  if (r.race_no == 12) base *= 1.1;
  return base * lognormal_factor(rng, 0.20);
}

// Per-horse counts of brackets for a field of n.
std::vector<int> bracket_sizes(int n) {
  // Nine entries so that brackets 1 to 8 index directly; entry 0 stays zero. Horses left over
  // after an even split go to the highest brackets first: 14 runners give one each to brackets 1
  // and 2 and two each to 3 to 8, and 18 give three to 7 and 8.
  std::vector<int> sz(9, 0);
  if (n <= 8) {
    for (int w = 1; w <= n; ++w) sz[w] = 1;
    return sz;
  }
  for (int w = 1; w <= 8; ++w) sz[w] = n / 8;
  for (int k = 0; k < n % 8; ++k) ++sz[8 - k];
  return sz;
}

// Turns a time gap in tenths of a second into a three-character margin code. One gap covers
// several possible distances, so small gaps pick among neighbouring codes at random. Callers clamp
// the gap at zero and write dead heats themselves.
const char* margin_code(int gap, Rng& rng) {
  switch (gap) {
    case 0: {
      const double r = rng.uniform();
      return r < 0.4 ? "H  " : r < 0.75 ? "A  " : "K  ";
    }
    case 1: {
      const double r = rng.uniform();
      return r < 0.45 ? " 12" : r < 0.7 ? "K  " : " 34";
    }
    case 2: {
      const double r = rng.uniform();
      return r < 0.4 ? "1  " : r < 0.7 ? "114" : " 34";
    }
    case 3: return rng.chance(0.6) ? "112" : "134";
    case 4: return rng.chance(0.5) ? "2  " : "212";
    case 5: return "3  ";
    case 6: return "312";
    case 7:
    case 8: return "4  ";
    case 9: return "5  ";
    default: break;
  }
  // Six lengths to the second: a gap of 10 gives 6 lengths, 16 gives 9, and 17 gives 10, which
  // falls through to the last code.
  const int lengths = gap * 6 / 10;
  static const char* big[] = {"6  ", "7  ", "8  ", "9  "};
  if (lengths <= 5) return "5  ";
  if (lengths <= 9) return big[lengths - 6];
  return "Z  ";
}

}  // namespace

// Working state for one World::run call. It writes people and horses straight into the World and
// holds references to it and its options, so it must not outlive them. The index lists here point
// into World's vectors.
struct World::Impl {
  World& w;
  const Options& opt;
  Calendar cal;
  // span_lo to span_hi is the period asked for, and sim_lo is the January 1st on which simulation
  // starts. run sets all three before making people, because jockey experience is counted from
  // sim_lo.
  Day span_lo = 0, span_hi = 0, sim_lo = 0;
  std::unordered_set<std::string> names;
  // The key is birth_year * 2, plus 1 for local horses, so the two groups of one year are numbered
  // separately.
  std::map<int, int> serial;  // per birth year
  // Indices into w.horses_. That vector is only appended to in this code, so an index stays valid
  // for good, but a reference into it may not survive the next push_back.
  std::vector<int> active;    // horse indices not retired (JRA)
  // Local horses are kept apart from active. They are not aged out, retired or pruned, and
  // run_local alone draws from them.
  std::vector<int> local_horses;
  // Workouts by date, waiting until no later race can add to that date. The ordered map lets
  // flush_workouts take the earliest date first.
  std::map<Day, std::vector<Workout>> pending;
  Sink* sink = nullptr;
  // One counter serves both kinds of jockey. The first JRA jockey gets 1001 * 3 = 03003, and the
  // first local one, after 150 JRA jockeys, gets 50000 + 1151 = 51151.
  int next_jockey_code = 1001;

  explicit Impl(World& world) : w(world), opt(world.options_) {}

  std::uint64_t seed() const { return opt.seed; }
  // The first tag names the purpose: 1 people, 2 jockey years, 3 crops, 4 starting horses, 5 year
  // start, 10 JRA days, 11 local days. A second tag gives the year or day. A new purpose needs a
  // number of its own, or it repeats the draws of another stream.
  Rng rng(std::initializer_list<std::uint64_t> tags) const { return Rng(opt.seed, tags); }

  // ---- people -------------------------------------------------------------

  void make_people() {
    // Trainers, jockeys and owners share this stream in that order, so changing the number of
    // trainers also changes every jockey and owner after them.
    Rng r = rng({1});
    for (int i = 0; i < 220; ++i) {
      Trainer t;
      t.code = fmt("%05d", 10003 + 7 * i);
      PersonName p = make_person_name(r);
      t.name = p.abbrev;
      // Regions alternate, so both have trainers. make_horse gives weight only to trainers of the
      // horse's own region and needs at least one there.
      t.region = i % 2;
      t.skill = r.normal(0.0, 0.18);
      t.hill = t.region == 1 ? r.uniform(0.55, 0.95) : r.uniform(0.25, 0.7);
      // Relative stable size, a log-normal factor with median 1. It decides how often a trainer is
      // drawn for a horse, so a few stables become much larger than the rest.
      t.weight = det_exp(r.normal(0.0, 0.45));
      w.trainers_.push_back(std::move(t));
    }
    for (int i = 0; i < 150; ++i) add_jockey(r, i % 2, false, common::civil_from_days(sim_lo).year - r.range(0, 25));
    // Local jockeys all share one debut year. It sets their starting experience only, since
    // apprentice_code returns 0 for them and jockey_year does not retire them.
    for (int i = 0; i < 30; ++i) add_jockey(r, i % 2, true, 2000);
    for (int i = 0; i < 1600; ++i) {
      Owner o;
      o.code = fmt("%06d", 100007 + 13 * i);
      o.name = make_owner_name(r);
      o.silks = make_silks(r);
      w.owners_.push_back(std::move(o));
    }
  }

  void add_jockey(Rng& r, int region, bool local, int debut_year) {
    Jockey j;
    if (local)
      j.code = fmt("%05d", 50000 + next_jockey_code++);
    else
      j.code = fmt("%05d", next_jockey_code++ * 3 % 100000);
    PersonName p = make_person_name(r);
    j.name = p.abbrev;
    j.region = region;
    j.local = local;
    j.debut_year = debut_year;
    const int year_now = common::civil_from_days(sim_lo).year;
    // An apprentice added in a later year has a debut after sim_lo, which would give negative
    // years; the clamp makes that zero.
    const int years = std::max(0, year_now - debut_year);
    // Experience adds 0.012 a year for at most ten years, so 0.12 at the top. The rare extra 0.25
    // on the next line makes the few star jockeys that pick_jockey favours for good horses.
    j.skill = r.normal(-0.05, 0.10) + std::min(years, 10) * 0.012;
    if (r.chance(0.06)) j.skill += 0.25;
    j.wins = years * r.range(5, 40);
    j.apprentice = apprentice_code(j, year_now);
    w.jockeys_.push_back(std::move(j));
  }

  // Returns the weight allowance in kilograms for a jockey in the first five years: 45 wins give
  // 2, 101 wins give 0. It is evaluated when a jockey is made and again each March, so wins during
  // the season change nothing until then.
  static int apprentice_code(const Jockey& j, int year) {
    if (j.local || year - j.debut_year >= 5) return 0;
    if (j.wins <= 30) return 3;
    if (j.wins <= 50) return 2;
    if (j.wins <= 100) return 1;
    return 0;
  }

  void jockey_year(int year) {
    Rng r = rng({2, static_cast<std::uint64_t>(year)});
    // Six apprentices join each spring; as many veterans leave.
    std::vector<int> jra;
    for (std::size_t i = 0; i < w.jockeys_.size(); ++i)
      if (!w.jockeys_[i].local && w.jockeys_[i].debut_year > 0) jra.push_back(static_cast<int>(i));
    // Longest-serving first; the stable sort keeps index order among equal debut years, so the
    // same six leave on every run with the same seed.
    std::stable_sort(jra.begin(), jra.end(),
              [&](int a, int b) { return w.jockeys_[a].debut_year < w.jockeys_[b].debut_year; });
    // Leaving is marked by a debut year of -1. Jockeys are not erased, because horses and runners
    // hold their indices.
    for (int k = 0; k < 6 && k < static_cast<int>(jra.size()); ++k) w.jockeys_[jra[k]].debut_year = -1;
    for (int k = 0; k < 6; ++k) {
      add_jockey(r, k % 2, false, year);
      // Overrides what add_jockey drew: newcomers start with less skill, no wins and the full
      // allowance of 3.
      w.jockeys_.back().skill = r.normal(-0.10, 0.08);
      w.jockeys_.back().wins = 0;
      w.jockeys_.back().apprentice = 3;
    }
    for (Jockey& j : w.jockeys_) j.apprentice = j.debut_year < 0 ? 0 : apprentice_code(j, year);
  }

  bool jockey_active(int j) const { return w.jockeys_[j].debut_year >= 0; }

  // ---- horses -------------------------------------------------------------

  std::string new_id(int birth_year, bool local) {
    // operator[] starts a new key at zero, so the first horse of a group gets serial 1.
    int& s = serial[birth_year * 2 + (local ? 1 : 0)];
    ++s;
    char buf[32];
    // Birth year, a fixed 1, then five digits. The first JRA foal of 2020 becomes 2020100101 and
    // the first local one 2020180001. The groups would meet only after 79,900 JRA foals in one
    // year, against a crop of 7,600.
    std::snprintf(buf, sizeof buf, "%04d1%05d", birth_year, (local ? 80000 : 100) + s);
    return buf;
  }

  std::string unique_name(Rng& r) {
    for (int tries = 0;; ++tries) {
      std::string n = make_horse_name(r);
      // When plain draws keep hitting taken names, two names are joined to widen the choice. The
      // cut to nine follows, and the name is tested only after that, so what is stored is exactly
      // what was checked.
      if (tries > 20) n = utf8_prefix(n, 6) + make_horse_name(r);
      n = utf8_prefix(n, 9);
      if (names.insert(n).second) return n;
    }
  }

  // Every horse comes from here, whether foal, starting horse or local horse. The draws run in a
  // fixed order from the caller's stream, and callers adjust the result before appending it to
  // w.horses_.
  Horse make_horse(Rng& r, int birth_year, bool local) {
    Horse h;
    h.birth_year = birth_year;
    h.local = local;
    h.id = new_id(birth_year, local);
    h.name = unique_name(r);
    h.sex = r.chance(0.51) ? 1 : 2;
    static const char* coats[] = {"03", "04", "01", "07", "05", "06", "02", "09"};
    static const double coat_w[] = {40, 20, 20, 8, 6, 2, 3, 1};
    h.coat = coats[r.weighted(coat_w, 8)];
    static const char* symbols[] = {"00", "01", "02", "03", "04"};
    static const double symbol_w[] = {88, 3, 2, 4, 3};
    h.symbol = symbols[r.weighted(symbol_w, 5)];
    h.region = r.chance(0.5) ? 1 : 0;
    // Only JRA horses draw a trainer and an owner. Later code that reads w.trainers_[h.trainer]
    // must therefore skip local horses, as the skill lookup below and workouts_for do.
    if (!local) {
      std::vector<double> tw(w.trainers_.size(), 0.0);
      for (std::size_t i = 0; i < tw.size(); ++i)
        if (w.trainers_[i].region == h.region) tw[i] = w.trainers_[i].weight;
      h.trainer = static_cast<int>(r.weighted(tw, tw.size()));
      // Raising a uniform number to the power 1.6 favours low indices, so some owners have far
      // more horses. A draw of 0.5 gives 0.33, which is owner 527 of 1600. Taking 1.0 minus the
      // draw avoids the logarithm of zero, and the min catches a draw that would land one past the
      // end.
      h.owner = static_cast<int>(std::min<double>(w.owners_.size() - 1,
                                                  std::floor(w.owners_.size() * det_exp(1.6 * det_log(1.0 - r.uniform())))));
    }
    h.last_trainer = h.trainer;
    const double tskill = local ? 0.0 : w.trainers_[h.trainer].skill;
    h.ability = r.normal() + 0.35 * tskill;
    h.maturity = r.uniform(0.7, 1.4);
    // One draw sets three traits: a turf horse is equally worse on dirt and also prefers longer
    // races, by 180 m for each unit of td. The clamp holds the best distance between 1000 and 3400
    // m.
    const double td = r.normal();
    h.turf = 0.45 * td;
    h.dirt = -0.45 * td;
    h.dist_opt = std::clamp(1650.0 * det_exp(0.22 * r.normal()) + 180.0 * td, 1000.0, 3400.0);
    h.dist_width = r.uniform(320, 600);
    h.heavy = r.normal(0.0, 0.3);
    h.jump_skill = r.normal();
    static const double style_w[] = {0.15, 0.35, 0.30, 0.20};
    // Styles run from 1 to 4, and lower ones race nearer the front: run_race sorts the early
    // positions by this number.
    h.style = 1 + static_cast<int>(r.weighted(style_w, 4));
    h.base_weight = static_cast<int>(std::lround((h.sex == 2 ? 458 : 482) + r.normal(0, 24)));
    h.form = 0.0;
    return h;
  }

  void add_crop(int birth_year, int count) {
    Rng r = rng({3, static_cast<std::uint64_t>(birth_year)});
    // Crops enter on January 1st of the year they turn two, but the earliest possible debut is
    // June 1st of that year.
    const Day june = common::days_from_civil(CivilDate{birth_year + 2, 6, 1});
    for (int i = 0; i < count; ++i) {
      Horse h = make_horse(r, birth_year, false);
      const double u = r.uniform();
      // Shares of the crop: 4% never race, 58% may debut within about five months of June 1st, 30%
      // in the five months after that, and the last 8% later still. kNever is a day number far
      // past any race day, so the ready test in build_pools keeps those horses out.
      if (u < 0.04)
        h.debut_after = kNever;
      else if (u < 0.62)
        h.debut_after = june + r.range(0, 150);
      else if (u < 0.92)
        h.debut_after = june + r.range(150, 300);
      else
        h.debut_after = june + r.range(300, 420);
      h.ready = h.debut_after;
      // The size before push_back is the index the horse is about to get, so this line must stay
      // ahead of the append.
      active.push_back(static_cast<int>(w.horses_.size()));
      w.horses_.push_back(std::move(h));
    }
  }

  // Horses already racing when the simulation starts, with made-up careers.
  void seed_population(int year) {
    Rng r = rng({4});
    // Share of a crop still racing, indexed by age. Age 3 keeps 0.80 of 7600, about 6,080 horses.
    // Ages 0 to 2 are zero because two-year-olds come from add_crop.
    static const double alive[] = {0, 0, 0, 0.80, 0.52, 0.36, 0.24, 0.13};
    for (int age = 3; age <= 7; ++age) {
      const int count = static_cast<int>(kCrop * alive[age]);
      const int by = year - age;
      for (int i = 0; i < count; ++i) {
        Horse h = make_horse(r, by, false);
        // Those still racing at a greater age are taken to be the better ones: 0.25 for each year
        // past three.
        h.ability += 0.25 * (age - 3);
        // Made-up wins follow ability, so classes are sensible from the first race day. Ability
        // 0.5 at age four gives (0.5 + 0.4) * 1.4 = 1.26, which is one win and class 1 when the
        // noise is zero.
        const double wins_f = std::max(0.0, (h.ability + 0.4 * (age - 3)) * 1.4 + r.normal(0, 0.9));
        h.wins = std::min(6, static_cast<int>(wins_f));
        h.cls = std::min(4, h.wins);
        h.starts = h.wins + r.range(2, 6 + 4 * (age - 3));
        h.losing = r.range(0, 6);
        h.debut_after = sim_lo - 400;
        // The last run lies before the start of the simulation, while ready may fall on either
        // side of it. This spreads the return of these horses over the first weeks.
        h.last_run = sim_lo - r.range(7, 70);
        h.ready = h.last_run + r.range(14, 70);
        h.weight = h.base_weight + r.range(-10, 10);
        if (age >= 4 && h.cls <= 2 && r.chance(0.07)) {
          h.jumper = true;
          h.jump_wins = r.chance(0.4) ? r.range(1, 3) : 0;
          h.jump_starts = h.jump_wins + r.range(1, 5);
        }
        if (h.sex == 1 && r.chance(0.1 * (age - 2))) h.sex = 3;
        active.push_back(static_cast<int>(w.horses_.size()));
        w.horses_.push_back(std::move(h));
      }
    }
    for (int i = 0; i < 160; ++i) {
      Horse h = make_horse(r, year - r.range(3, 8), true);
      h.ability -= 0.3;
      // Makes each local horse a dirt horse by at least 0.3 and equally weak on turf, whatever
      // make_horse drew.
      h.dirt = std::abs(h.dirt) + 0.3;
      h.turf = -h.dirt;
      // A non-zero weight tells run_race that the horse has been weighed before, so its first race
      // here is not shown as a first weighing.
      h.weight = h.base_weight;
      h.region = i % 2;
      local_horses.push_back(static_cast<int>(w.horses_.size()));
      w.horses_.push_back(std::move(h));
    }
  }

  // Foals added each year, and the base for the starting population. The size of every entry pool
  // follows from it; with too small a crop, more races fall short of horses and are replaced or
  // dropped in run_day.
  static constexpr int kCrop = 7600;

  void year_start(int year) {
    Rng r = rng({5, static_cast<std::uint64_t>(year)});
    for (int i : active) {
      Horse& h = w.horses_[i];
      const int age = year - h.birth_year;
      if (h.retired) continue;
      // All horses leave at eleven. Horses of sex 2 leave early, 35% at five and 60% in each later
      // year. The chance is drawn only when the tests before it hold, so reordering these
      // conditions changes the stream.
      if (age >= 11 || (h.sex == 2 && age >= 6 && r.chance(0.6)) || (h.sex == 2 && age == 5 && r.chance(0.35)))
        h.retired = true;
    }
    add_crop(year - 2, kCrop);
    prune();
  }

  void prune() {
    // Drops the indices only. The horses stay in w.horses_, because other records refer to them by
    // position.
    active.erase(std::remove_if(active.begin(), active.end(), [&](int i) { return w.horses_[i].retired; }),
                 active.end());
  }

  // Current strength of a horse apart from the race's conditions.
  double ability_on(const Horse& h, Day day) const {
    // Every horse counts as born on April 1st, so strength changes day by day and not in yearly
    // steps. Below four it climbs towards its peak: with maturity 1, age 2.35 gives -1.5 * e^-1 +
    // 0.05, about -0.50. A larger maturity slows the climb. From six on it loses 0.18 a year, so
    // -0.31 at eight.
    const double age = (day - common::days_from_civil(CivilDate{h.birth_year, 4, 1})) / 365.25;
    double curve;
    if (age < 4.0)
      curve = -1.5 * det_exp(-(age - 1.6) / (0.75 * h.maturity)) + 0.05;
    else if (age < 6.0)
      curve = 0.05;
    else
      curve = 0.05 - 0.18 * (age - 6.0);
    return h.ability + curve + h.form;
  }

  // ---- the programme -------------------------------------------------------

  struct Slot {
    Kind kind;
    int cls = 1;
    const FixedRace* fixed = nullptr;
  };

  std::vector<Kind> template_for(Day day, int course, Rng& r) const {
    const int m = month_of(day);
    const CivilDate d = common::civil_from_days(day);
    // Three-year-old maiden races end on September 10th; the next day those places go to other
    // kinds. after_race uses the same date to retire most winless horses, so the two dates must be
    // changed together.
    const bool maid3 = m <= 8 || (m == 9 && d.day <= 10);
    const bool jumps = !course_info(course).jump.empty() && r.chance(0.5);
    // Each list holds exactly twelve kinds, for races 1 to 12, with Main at index 10. card_for,
    // start_times and the fixed big races rely on both facts.
    std::vector<Kind> k;
    if (m <= 2)
      k = {Kind::Maid3, Kind::Maid3, Kind::Maid3, Kind::New3, Kind::Maid3, Kind::Old,
           Kind::Cond3, Kind::Old, Kind::Old, Kind::Old, Kind::Main, Kind::Old};
    else if (m == 3)
      k = {Kind::Maid3, Kind::Maid3, Kind::Maid3, Kind::Maid3, r.chance(0.5) ? Kind::New3 : Kind::Maid3,
           Kind::Old, Kind::Cond3, Kind::Old, Kind::Old, Kind::Old, Kind::Main, Kind::Old};
    else if (m <= 5)
      k = {Kind::Maid3, Kind::Maid3, Kind::Maid3, Kind::Maid3, Kind::Old, Kind::Cond3,
           Kind::Old, Kind::Cond3, Kind::Old, Kind::Old, Kind::Main, Kind::Old};
    else if (m <= 8)
      k = {Kind::Maid3, Kind::Maid3, Kind::Maid3, Kind::Maid3, Kind::New2,
           (m >= 7 && r.chance(0.5)) ? Kind::Maid2 : Kind::New2, Kind::Old, Kind::Old, Kind::Old, Kind::Old,
           Kind::Main, Kind::Old};
    else if (m == 9)
      k = {Kind::Maid2, maid3 ? Kind::Maid3 : Kind::Maid2, Kind::Maid2, maid3 ? Kind::Maid3 : Kind::Old,
           Kind::New2, Kind::New2, Kind::Old, Kind::Old, Kind::Old, Kind::Old, Kind::Main, Kind::Old};
    else
      k = {Kind::Maid2, Kind::Maid2, Kind::Maid2, Kind::Old, Kind::New2, Kind::New2,
           Kind::Old, Kind::Cond2, Kind::Old, Kind::Old, Kind::Main, Kind::Old};
    // A jump race takes race 4 in place of whatever the list had. The flag above is true only for
    // courses that have jump layouts, so choose_layout has something to pick from.
    if (jumps) k[3] = Kind::Jump;
    return k;
  }

  // ---- entries -------------------------------------------------------------

  struct Pools {
    // Horses that can race today, by group: [age 2, 3, 4+][class 0..5].
    std::vector<int> flat[3][6];
    // Index 0 holds jumpers without a jump win, 1 those with at least one.
    std::vector<int> jump[2];
  };

  static int age_group(int age) { return age <= 2 ? 0 : age == 3 ? 1 : 2; }

  Pools build_pools(Day day, const std::vector<bool>& used) const {
    Pools p;
    const int year = common::civil_from_days(day).year;
    for (int i : active) {
      const Horse& h = w.horses_[i];
      // Both waiting for a debut and resting between races are held in ready, so this one test
      // covers them.
      if (h.retired || h.ready > day || used[i]) continue;
      const int age = year - h.birth_year;
      if (age < 2) continue;
      if (h.jumper) {
        // Jumpers go only here, so a horse turned over to jumping no longer fills flat races,
        // however many flat wins it has.
        p.jump[h.jump_wins > 0 ? 1 : 0].push_back(i);
        continue;
      }
      // The class follows the record: no starts is 0, starts without a win is 5, otherwise wins
      // capped at 4. A horse with six wins is in class 4, one with three starts and no win in
      // class 5.
      int cls = h.starts == 0 ? 0 : h.wins == 0 ? 5 : std::min(4, h.wins);
      p.flat[age_group(age)][cls].push_back(i);
    }
    return p;
  }

  struct Choice {
    RaceSpec spec;
    std::vector<int> horses;
    int slot = 0;
  };

  // The horses for one race: the eligible horses that suit it best today.
  std::vector<int> choose_entries(const RaceSpec& s, int slot, Pools& pools, std::vector<bool>& used, Rng& r,
                                  int field) {
    const int year = s.date.year;
    struct Cand {
      int horse;
      double score;
    };
    std::vector<Cand> cand;
    // Adds the horses of one pool that are still free and meet the age and sex conditions. The
    // penalty is a starting score, so a positive value favours that pool. Pools are built once a
    // day, which is why used must be checked again for every race.
    auto consider = [&](const std::vector<int>& list, double penalty) {
      for (int i : list) {
        if (used[i]) continue;
        const Horse& h = w.horses_[i];
        if (s.fillies && h.sex != 2) continue;
        const int age = year - h.birth_year;
        if (s.age_kind == 11 && age != 2) continue;
        if (s.age_kind == 12 && age != 3) continue;
        if ((s.age_kind == 13 || s.age_kind == 18) && age < 3) continue;
        if ((s.age_kind == 14 || s.age_kind == 19) && age < 4) continue;
        double sc = penalty;
        if (s.surface != Surface::Jump) {
          // The loss grows with the square of the distance from the horse's best: best 1600 m and
          // width 400 lose 1 point at 2000 m and 4 points at 2400 m.
          const double dd = (s.distance - h.dist_opt) / h.dist_width;
          sc -= dd * dd;
          sc += 1.5 * (s.surface == Surface::Turf ? h.turf : h.dirt);
        }
        const int home = course_info(s.course).region;
        // At the east and west courses, horses of the home region gain 1.0 and visitors lose 1.5.
        // Slot 2 courses favour neither.
        if (slot < 2) sc += home == h.region ? 1.0 : -1.5;
        // A point for every 21 days since the horse became ready, at most 3, so horses passed over
        // for a while move up. The pools hold only ready horses, so this is not negative.
        sc += std::min(3.0, (s.day - h.ready) / 21.0);
        // Ability counts only in open and graded or titled races; elsewhere suitability, waiting
        // time and chance decide.
        if (s.cls == 4 || s.grade != ' ') sc += 0.8 * ability_on(h, s.day);
        sc += r.normal(0.0, 0.8);
        cand.push_back({i, sc});
      }
    };
    const int ag2 = 0, ag3 = 1, ag4 = 2;
    auto groups_for = [&]() {
      std::vector<int> g;
      if (s.age_kind == 11) g = {ag2};
      else if (s.age_kind == 12) g = {ag3};
      else if (s.age_kind == 13 || s.age_kind == 18) g = {ag3, ag4};
      else g = {ag4};
      return g;
    };
    if (s.surface == Surface::Jump) {
      consider(pools.jump[s.cls == 5 ? 0 : 1], 0.0);
      // Open jump races take winless jumpers too, but two points behind, so they mostly fill gaps.
      if (s.cls != 5) consider(pools.jump[0], -2.0);
    } else if (s.cls == 0) {
      for (int g : groups_for()) consider(pools.flat[g][0], 0.0);
    } else if (s.cls == 5) {
      for (int g : groups_for()) consider(pools.flat[g][5], 0.0);
    } else if (s.age_kind == 11 || s.age_kind == 12) {
      // Age-restricted races: one win, or open for those with more.
      for (int g : groups_for()) {
        if (s.cls == 1) {
          consider(pools.flat[g][1], 0.0);
        } else {
          // More wins give a better start here, 1.0 for class 2 up to 2.0 for class 4, while
          // one-time winners begin at -0.5 and come in mainly when the others are few.
          for (int c = 2; c <= 4; ++c) consider(pools.flat[g][c], 0.5 * c);
          consider(pools.flat[g][1], -0.5);
        }
      }
    } else {
      for (int g : groups_for()) {
        consider(pools.flat[g][std::min(4, s.cls)], 0.0);
        // From class 2 up, horses from one class below may enter with a handicap of 1.8 points.
        // Class 1 has no such reserve, since the class below would be winless horses.
        if (s.cls >= 2) consider(pools.flat[g][s.cls - 1], -1.8);
      }
    }
    const std::size_t top = std::min(cand.size(), static_cast<std::size_t>(field));
    // Only the first top places are sorted. The loop below stops at field entries, so it does not
    // read the unsorted rest. Equal scores go to the lower index, which keeps the result
    // repeatable.
    std::partial_sort(cand.begin(), cand.begin() + static_cast<long>(top), cand.end(),
                      [](const Cand& a, const Cand& b) {
                        return a.score != b.score ? a.score > b.score : a.horse < b.horse;
                      });
    std::vector<int> out;
    for (const Cand& c : cand) {
      if (static_cast<int>(out.size()) >= field) break;
      // Badly suited horses are still taken until there are eight. Scores fall from here on, so
      // the first one refused ends the search.
      if (c.score < -4.0 && out.size() >= 8) break;
      out.push_back(c.horse);
      // Keeps a horse to one race a day; run_day clears the mark when it gives up a race that drew
      // too few.
      used[c.horse] = true;
    }
    return out;
  }

  int field_target(const RaceSpec& s, Rng& r) const {
    const CourseInfo& ci = course_info(s.course);
    int maxf = s.surface == Surface::Jump ? ci.max_field_jump : ci.max_field;
    // Dirt fields stop at 16 even where the course allows more. The course limit applies last, so
    // a grade A race aims at 18 but gets 16 where that is the maximum.
    if (s.surface == Surface::Dirt && maxf > 16) maxf = 16;
    int f;
    if (s.surface == Surface::Jump) f = r.range(9, 14);
    else if (s.grade == 'A') f = 18;
    else if (s.cls == 0) f = r.range(10, 18);
    else if (s.cls == 5) f = r.range(15, 18);
    else if (s.cls == 1) f = r.range(12, 18);
    else if (s.cls == 2) f = r.range(10, 17);
    else if (s.cls == 3) f = r.range(9, 16);
    else f = r.range(10, 18);
    return std::min(f, maxf);
  }

  void fill_spec(RaceSpec& s, const RaceDayPlan& plan, const CourseDay& cd, int race_no) const {
    s.day = plan.day;
    s.date = plan.date;
    s.course = cd.course;
    s.kai = cd.kai;
    s.nichime = cd.nichime;
    s.race_no = race_no;
    // A holiday takes code 3 whatever the weekday. Otherwise Saturday is 1, Sunday 2, and Monday
    // to Friday run from 4 to 8.
    s.yobi = plan.holiday ? 3 : plan.weekday == 5 ? 1 : plan.weekday == 6 ? 2 : 4 + plan.weekday;
  }

  void choose_layout(RaceSpec& s, Rng& r, double turf_share) const {
    const CourseInfo& ci = course_info(s.course);
    // Jump must be set before the call and is kept; any other surface is drawn anew here from
    // turf_share.
    if (s.surface != Surface::Jump) s.surface = r.chance(turf_share) ? Surface::Turf : Surface::Dirt;
    const auto& ls = s.surface == Surface::Turf ? ci.turf : s.surface == Surface::Dirt ? ci.dirt : ci.jump;
    std::vector<double> wts;
    for (const Layout& l : ls) {
      double x = l.weight;
      // Layouts too long for the horses get weight zero: over 2000 m for two-year-olds, over 1800
      // m for them up to August, and over 2200 m for newcomers. Age kind and class must therefore
      // be set before this call.
      if ((s.age_kind == 11) && l.distance > 2000) x = 0;
      if (s.age_kind == 11 && month_of(s.day) <= 8 && l.distance > 1800) x = 0;
      if (s.cls == 0 && l.distance > 2200) x = 0;
      wts.push_back(x);
    }
    // If these limits rule out every layout, all become equally likely, so the weighted draw still
    // has something to choose.
    if (std::accumulate(wts.begin(), wts.end(), 0.0) <= 0) wts.assign(ls.size(), 1.0);
    const Layout& l = ls[r.weighted(wts, wts.size())];
    s.distance = l.distance;
    s.track_code = l.track_code;
  }

  void set_fixed(RaceSpec& s, const FixedRace& f) const {
    s.surface = f.surface;
    s.distance = f.distance;
    s.grade = f.grade;
    s.age_kind = f.age_kind;
    s.fillies = f.fillies;
    s.cls = 4;
    s.name = f.name;
    s.name_en = f.name_en;
    s.short10 = utf8_prefix(s.name, 10);
    s.short6 = utf8_prefix(s.name, 6);
    s.short3 = utf8_prefix(s.name, 3);
    // The first running counts as edition 1: founded in 1950 and run in 2024 gives 75. fill_spec
    // or the caller must have set the date already.
    s.jusho_kaiji = s.date.year - f.founded + 1;
    s.kyosomei_kubun = 1;
    // Hashes the bytes of the name, so a race keeps the same number from 1 to 999 every year and
    // with every seed.
    std::uint64_t h = 1469598103934665603ULL;
    for (char c : s.name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    s.special_no = static_cast<int>(h % 999) + 1;
    s.weight_rule = (f.age_kind == 11 || f.age_kind == 12) ? 3 : 4;
    // Track code from the course's layouts at that distance.
    const CourseInfo& ci = course_info(s.course);
    const auto& ls = s.surface == Surface::Turf ? ci.turf : s.surface == Surface::Dirt ? ci.dirt : ci.jump;
    // Falls back to the course's first layout, or to 24 when the course lists none for this
    // surface; the loop then prefers a layout with the exact distance.
    s.track_code = ls.empty() ? 24 : ls.front().track_code;
    for (const Layout& l : ls)
      if (l.distance == f.distance) {
        s.track_code = l.track_code;
        break;
      }
  }

  // The day's programme at one course: twelve race specifications.
  std::vector<RaceSpec> card_for(const RaceDayPlan& plan, const CourseDay& cd, const Pools& pools, Rng& r) {
    std::vector<Kind> kinds = template_for(plan.day, cd.course, r);
    const int m = plan.date.month;
    const FixedRace* big_flat = nullptr;
    const FixedRace* big_jump = nullptr;
    // The pointers aim into cal.big, which does not change during the run. One flat and one jump
    // race can be fixed for the same course and day.
    for (const FixedRace& f : cal.big)
      if (f.day == plan.day && f.course == cd.course) (f.surface == Surface::Jump ? big_jump : big_flat) = &f;
    // The big jump race takes race 10, leaving race 11 free for a big flat race on the same day.
    if (big_jump) kinds[9] = Kind::Jump;
    // Class counts for the adaptive classes of the older horses' races.
    const int old_ag = m >= 6 ? 13 : 14;
    std::array<double, 5> avail{};
    for (int c = 1; c <= 3; ++c) {
      avail[c] = static_cast<double>(pools.flat[2][c].size());
      if (old_ag == 13) avail[c] += static_cast<double>(pools.flat[1][c].size());
    }
    std::vector<RaceSpec> out;
    for (int i = 0; i < 12; ++i) {
      RaceSpec s;
      fill_spec(s, plan, cd, i + 1);
      const Kind k = kinds[i];
      double turf = 0.45;
      // Set ahead of the switch so that a kind with a turf share of its own still overrides it.
      if (cd.course <= 2) turf = 0.6;
      switch (k) {
        case Kind::New2: s.age_kind = 11; s.cls = 0; turf = 0.55; break;
        case Kind::Maid2: s.age_kind = 11; s.cls = 5; break;
        case Kind::Cond2: s.age_kind = 11; s.cls = r.chance(0.7) ? 1 : 4; turf = 0.6; break;
        case Kind::New3: s.age_kind = 12; s.cls = 0; break;
        case Kind::Maid3: s.age_kind = 12; s.cls = 5; break;
        case Kind::Cond3: s.age_kind = 12; s.cls = r.chance(0.65) ? 1 : 4; turf = 0.55; break;
        case Kind::Old: {
          s.age_kind = old_ag;
          std::array<double, 3> wts{avail[1] * 1.0, avail[2] * 0.9, avail[3] * 0.8};
          // A floor of 1 keeps every class possible and the total above zero even when the pools
          // are empty.
          for (auto& x : wts) x = std::max(x, 1.0);
          s.cls = 1 + static_cast<int>(r.weighted(wts, 3));
          // Each race planned uses up about one field, so the next draw leans to other classes:
          // with 60 horses in class 1, one race leaves 46. This count is per course; other courses
          // draw on the same horses without seeing it.
          avail[s.cls] = std::max(0.0, avail[s.cls] - 14.0);
          break;
        }
        case Kind::Jump:
          s.surface = Surface::Jump;
          s.age_kind = m >= 6 ? 18 : 19;
          s.cls = r.chance(0.62) ? 5 : 4;
          if (s.cls == 4 && r.chance(0.12)) s.grade = r.chance(0.4) ? 'G' : 'H';
          break;
        case Kind::Main: s.cls = 4; turf = 0.65; break;
      }
      if (k == Kind::Jump && big_jump && i == 9) {
        set_fixed(s, *big_jump);
      } else if (k == Kind::Main && big_flat) {
        set_fixed(s, *big_flat);
      } else {
        // The order matters: main_race settles age, class and grade, choose_layout needs age and
        // class for its distance limits, and named_race reads the final grade.
        if (k == Kind::Main) main_race(s, cd, plan, r);
        choose_layout(s, r, turf);
        named_race(s, cd, k, r);
      }
      // Fillies-only races among the maiden and condition races.
      if (!s.fillies && s.surface != Surface::Jump && s.grade == ' ' && (s.cls == 5 || s.cls == 1) &&
          s.age_kind <= 12 && r.chance(0.18))
        s.fillies = true;
      // Weight rule 3 is kept for races limited to two- or three-year-olds; for mixed older ages
      // it becomes 4.
      if (s.weight_rule == 3 && (s.age_kind == 13 || s.age_kind == 14)) s.weight_rule = 4;
      s.mixed = s.cls == 4 || r.chance(0.3);
      s.designated = s.cls != 0 && s.cls != 5 && r.chance(0.4);
      out.push_back(std::move(s));
    }
    return out;
  }

  void main_race(RaceSpec& s, const CourseDay& cd, const RaceDayPlan& plan, Rng& r) const {
    const bool sunday = plan.weekday == 6;
    double graded, listed, open;
    if (cd.slot < 2) {
      // The three shares are stacked against one draw, and what remains becomes a class 3 race. On
      // a Sunday at an east or west course, 0.70 is past 0.62 but under 0.80, so the race is
      // listed; only 6% are left for class 3.
      graded = sunday ? 0.62 : 0.30;
      listed = 0.18;
      open = sunday ? 0.14 : 0.30;
    } else {
      graded = sunday ? 0.35 : 0.05;
      listed = 0.05;
      open = 0.30;
    }
    const double u = r.uniform();
    const int m = plan.date.month;
    if (u < graded) s.grade = r.chance(0.35) ? 'B' : 'C';
    else if (u < graded + listed) s.grade = 'L';
    else if (u < graded + listed + open) s.grade = 'E';
    else {
      s.grade = 'E';
      s.cls = 3;
      s.age_kind = m >= 6 ? 13 : 14;
      s.weight_rule = r.chance(0.3) ? 1 : 4;
      // Returns early so that the age and fillies draws below cannot change the class 3 race.
      return;
    }
    // Age groups by season: up to May, four and over or three only; from June, three and over or
    // two only, since two-year-olds begin racing then.
    const double a = r.uniform();
    if (m <= 5) s.age_kind = a < 0.55 ? 14 : 12;
    else if (m <= 7) s.age_kind = a < 0.85 ? 13 : 11;
    else if (m <= 9) s.age_kind = a < 0.8 ? 13 : 11;
    else s.age_kind = a < 0.7 ? 13 : 11;
    s.fillies = r.chance(0.15);
    if (s.age_kind == 11 || s.age_kind == 12)
      s.weight_rule = r.chance(0.7) ? 3 : 2;
    else
      s.weight_rule = r.chance(0.5) ? 2 : r.chance(0.6) ? 1 : 4;
  }

  void named_race(RaceSpec& s, const CourseDay& cd, Kind k, Rng& r) const {
    const bool graded = s.grade == 'B' || s.grade == 'C' || s.grade == 'L' || s.grade == 'G' || s.grade == 'H';
    bool named = graded || s.grade == 'E';
    // Races 9 and 10 for older horses usually get a title. Grade 'E' has effects elsewhere: the
    // prize rises by a tenth below open class, and apprentices get no weight allowance.
    if (!named && k == Kind::Old && s.cls >= 1 && (s.race_no == 9 || s.race_no == 10) && r.chance(0.85)) {
      s.grade = 'E';
      named = true;
    }
    if (!named) return;
    const CourseInfo& ci = course_info(cd.course);
    // The key is built from course, meeting, day and race number but not from the year or the
    // seed, so the same place in the calendar has the same title every year.
    const std::uint64_t key = stream_key(0x6e616d65ULL, {static_cast<std::uint64_t>(cd.course),
                                                        static_cast<std::uint64_t>(cd.kai),
                                                        static_cast<std::uint64_t>(cd.nichime),
                                                        static_cast<std::uint64_t>(s.race_no), graded ? 1u : 0u});
    RaceTitle t = make_race_title(key, graded, ci.name, ci.name_en);
    s.name = t.name;
    s.name_en = t.name_en;
    s.short10 = t.short10;
    s.short6 = t.short6;
    s.short3 = t.short3;
    if (graded) {
      // The founding year is 1955 to 2009, taken from the key. With key % 55 equal to 10 it is
      // 1965, so the 2024 running is number 60.
      s.jusho_kaiji = static_cast<int>(s.date.year - (1955 + key % 55) + 1);
      s.kyosomei_kubun = 1;
      s.special_no = static_cast<int>(key % 999) + 1;
    }
  }

  // ---- jockeys of the day ----------------------------------------------------

  // Each jockey rides at one course a day.
  std::vector<std::vector<int>> jockeys_by_course(const RaceDayPlan& plan, Rng& r) const {
    std::vector<std::vector<int>> out(plan.courses.size());
    for (std::size_t j = 0; j < w.jockeys_.size(); ++j) {
      const Jockey& jk = w.jockeys_[j];
      if (jk.local || !jockey_active(static_cast<int>(j))) continue;
      std::vector<double> wt(plan.courses.size(), 0.0);
      for (std::size_t c = 0; c < plan.courses.size(); ++c) {
        const CourseDay& cd = plan.courses[c];
        const int region = course_info(cd.course).region;
        // Away regions get 0.15 against 5 or 8 at home, so jockeys seldom cross. The slot 2 course
        // draws mostly the lesser ones: with one course of each kind open, an ordinary jockey goes
        // there with 2.6 out of 7.75, about one in three.
        if (cd.slot < 2)
          wt[c] = region == jk.region ? (jk.skill > 0.15 ? 8.0 : 5.0) : 0.15;
        else
          wt[c] = jk.skill > 0.15 ? 1.0 : 2.6;
      }
      out[r.weighted(wt, wt.size())].push_back(static_cast<int>(j));
    }
    return out;
  }

  int pick_jockey(const std::vector<int>& pool, const std::vector<int>& rides, const std::vector<bool>& in_race,
                  double horse_quality, int prefer, Rng& r) const {
    // Prefers the horse's last jockey 55% of the time. The search in the pool is needed because
    // that jockey may have left or be riding at another course today.
    if (prefer >= 0 && !in_race[prefer] && rides[prefer] < 10 && r.chance(0.55) &&
        std::find(pool.begin(), pool.end(), prefer) != pool.end())
      return prefer;
    std::vector<double> wt(pool.size(), 0.0);
    for (std::size_t k = 0; k < pool.size(); ++k) {
      const int j = pool[k];
      if (in_race[j] || rides[j] >= 11) continue;
      // Skill is multiplied by the horse's quality, so good jockeys are drawn to good horses and
      // away from poor ones. Quality 1 and skill 0.25 give e^1 = 2.72; after four rides that is
      // halved to 1.36, which spreads the work.
      wt[k] = det_exp(std::clamp(horse_quality, -2.0, 2.5) * 4.0 * w.jockeys_[j].skill) / (1.0 + 0.25 * rides[j]);
    }
    // An empty pool, or one where everyone is busy, gives -1, and the caller must find a rider
    // another way.
    if (std::accumulate(wt.begin(), wt.end(), 0.0) <= 0) return -1;
    return pool[r.weighted(wt, wt.size())];
  }

  // ---- weights -------------------------------------------------------------

  int age_weight_x10(const RaceSpec& s, const Horse& h) const {
    const int age = s.date.year - h.birth_year;
    const int m = s.date.month;
    int kg;
    if (s.surface == Surface::Jump) kg = age == 3 ? 58 : 60;
    else if (s.age_kind == 11) kg = 55;
    else if (s.age_kind == 12) kg = 56;
    else if (age == 3) kg = m <= 8 ? 54 : 55;
    else kg = 57;
    if (h.sex == 2 && !s.fillies) kg -= 2;
    if (s.date.year >= 2023) kg += 1;
    return kg * 10;
  }

  // ---- running a race --------------------------------------------------------

  void run_race(Race& race, const std::vector<int>& horses, const std::vector<int>& jockey_pool,
                std::vector<int>& rides, const Conditions& cond, Rng& r) {
    // The phases build on one another: draw, jockeys, weights, late changes, strengths, order,
    // times, placings, then the derived figures. race.runners stays in draw order throughout, so
    // index i always has number i + 1, and every list of ints below holds such indices. Callers
    // pass at least five horses.
    RaceSpec& s = race.spec;
    const int n = static_cast<int>(horses.size());
    // The draw.
    std::vector<int> order = horses;
    // Shuffles from the back, swapping each place with one at or before it, so every draw order is
    // equally likely.
    for (int i = n - 1; i > 0; --i) std::swap(order[i], order[r.below(static_cast<std::uint64_t>(i) + 1)]);
    const std::vector<int> sz = bracket_sizes(n);
    race.runners.clear();
    int u = 0;
    for (int wk = 1; wk <= 8; ++wk)
      for (int k = 0; k < sz[wk]; ++k) {
        Runner rn;
        rn.horse = order[u];
        rn.waku = wk;
        rn.umaban = ++u;
        race.runners.push_back(rn);
      }
    race.n_registered = n;
    race.cond = cond;
    // Jockeys, better horses first.
    std::vector<int> by_quality(n);
    std::iota(by_quality.begin(), by_quality.end(), 0);
    std::vector<double> quality(n);
    for (int i = 0; i < n; ++i) quality[i] = ability_on(w.horses_[race.runners[i].horse], s.day);
    std::stable_sort(by_quality.begin(), by_quality.end(), [&](int a, int b) { return quality[a] > quality[b]; });
    std::vector<bool> in_race(w.jockeys_.size(), false);
    double mean_q = 0;
    for (double q : quality) mean_q += q / n;
    for (int i : by_quality) {
      Runner& rn = race.runners[i];
      const Horse& h = w.horses_[rn.horse];
      int j = -1;
      // A local horse in a local race takes a local jockey and no preferred one; JRA horses choose
      // from the pool passed in.
      if (s.local && h.local) {
        std::vector<int> lp;
        for (std::size_t k = 0; k < w.jockeys_.size(); ++k)
          if (w.jockeys_[k].local) lp.push_back(static_cast<int>(k));
        j = pick_jockey(lp, rides, in_race, 0.0, -1, r);
      } else {
        j = pick_jockey(jockey_pool, rides, in_race, quality[i] - mean_q + 0.5, h.last_jockey, r);
      }
      // Last resort: the first active jockey not in this race, whatever the course or number of
      // rides. A valid index is needed, since in_race and rides are indexed with it just below.
      if (j < 0) {
        for (std::size_t k = 0; k < w.jockeys_.size(); ++k)
          if (!in_race[k] && jockey_active(static_cast<int>(k))) {
            j = static_cast<int>(k);
            break;
          }
      }
      rn.jockey = j;
      in_race[j] = true;
      ++rides[j];
    }
    // Weights, trainers and owners.
    std::vector<double> hq(n);
    for (int i = 0; i < n; ++i) hq[i] = quality[i];
    const double sd_q = 0.5;
    for (int i = 0; i < n; ++i) {
      Runner& rn = race.runners[i];
      const Horse& h = w.horses_[rn.horse];
      rn.trainer = h.trainer;
      rn.owner = h.owner;
      rn.age = s.date.year - h.birth_year;
      rn.blinker = h.blinker;
      int wx = age_weight_x10(s, h);
      if (s.weight_rule == 1) {
        // Rule 1 is a handicap: z measures quality above the field's mean, each unit is worth 1.6
        // kg, and the result is rounded to half kilograms. With 58 kg and z = 1 it is 58 - 2 + 1.6
        // = 57.6, rounded to 57.5 and stored as 575. The limits are 49 and 59.5 kg.
        const double z = (hq[i] - mean_q) / sd_q;
        wx = std::clamp(static_cast<int>(std::lround((wx / 10.0 - 2.0 + 1.6 * z) * 2.0)) * 5, 490, 595);
      } else if (s.weight_rule == 2) {
        // Rule 2 adds 1 kg for each win past the third, at most 3 kg, so five wins add 2 kg.
        wx += 10 * std::min(3, std::max(0, (h.wins - 3)));
      }
      rn.apprentice = rn.jockey >= 0 ? w.jockeys_[rn.jockey].apprentice : 0;
      // Apprentices claim their allowance only in flat races without a grade or title and outside
      // handicaps. The jockey change below repeats this test and must stay in step with it.
      if (s.grade == ' ' && s.weight_rule != 1 && s.surface != Surface::Jump) wx -= 10 * rn.apprentice;
      rn.weight_x10 = wx;
    }
    // Changes on the day: jockeys, then scratches.
    for (Runner& rn : race.runners) {
      if (!r.chance(0.015) || s.local) continue;
      std::vector<int> pool;
      for (int j : jockey_pool)
        if (!in_race[j]) pool.push_back(j);
      if (pool.empty()) continue;
      const int nj = pool[r.below(pool.size())];
      // The card fields keep what was announced before the change. The replaced jockey is free
      // again in this race, yet the ride still counts in rides.
      rn.card_jockey = rn.jockey;
      rn.card_apprentice = rn.apprentice;
      rn.card_weight_x10 = rn.weight_x10;
      in_race[rn.jockey] = false;
      rn.jockey = nj;
      in_race[nj] = true;
      ++rides[nj];
      rn.apprentice = w.jockeys_[nj].apprentice;
      if (s.grade == ' ' && s.weight_rule != 1 && s.surface != Surface::Jump)
        rn.weight_x10 = rn.card_weight_x10 + 10 * rn.card_apprentice - 10 * rn.apprentice;
      if (rn.weight_x10 == rn.card_weight_x10) rn.card_weight_x10 = 0;
    }
    int scratched = 0;
    for (Runner& rn : race.runners) {
      // Scratching stops once six are left, so fields of six or fewer lose nobody.
      if (n - scratched <= 6) break;
      const double u2 = r.uniform();
      if (u2 < 0.008) {
        // An early withdrawal is out before betting and gets no share in race.q. The refunded case
        // below is a late one: it still gets a share and a body weight, but does not start.
        rn.cancel_pre = true;
        rn.ijo = 1;
        ++scratched;
      } else if (u2 < 0.008 + (s.local ? 0.0 : 0.0045)) {
        rn.refunded = true;
        rn.ijo = r.chance(0.6) ? 1 : 3;
        rn.scratch_time = r.range(9 * 60 + 5, std::max(9 * 60 + 10, s.start - 10));
        ++scratched;
      }
    }
    // Body weights on the day.
    for (Runner& rn : race.runners) {
      Horse& h = w.horses_[rn.horse];
      if (rn.cancel_pre) continue;
      const int age = rn.age;
      // Young horses are lighter than their adult weight: a base of 480 kg means about 446 at two
      // and 466 at three.
      const double grown = h.base_weight * (age <= 2 ? 0.93 : age == 3 ? 0.97 : 1.0);
      const int prev = h.weight;
      int now;
      if (prev == 0) {
        now = static_cast<int>(std::lround(grown + r.normal(0, 8)));
        rn.first_weigh = true;
      } else {
        const double rest = h.last_run >= 0 ? (s.day - h.last_run) : 30;
        // Moves a quarter of the way to the expected weight each time, with noise. A rest of more
        // than 90 days adds about 5 kg on average.
        double drift = 0.25 * (grown - prev) + r.normal(0, 4.5);
        if (rest > 90) drift += r.normal(5, 7);
        now = prev + static_cast<int>(std::lround(drift));
      }
      now = std::clamp(now, 360, 600);
      // Now and then no weight is recorded. Zero stands for that, and after_race then keeps the
      // last real weight on the horse.
      if (r.chance(0.0004)) {
        rn.unmeasured = true;
        rn.horse_weight = 0;
        continue;
      }
      rn.horse_weight = now;
      rn.weight_diff = prev == 0 ? 0 : now - prev;
    }
    // Strength on the day and the public's view of it. The public's odds
    // are flatter than its own view (it cannot see the day's form), so the
    // favourites pay back about the pool rate and the longshots less.
    const double lambda = 2.0;
    constexpr double kPublicScale = 1.25;
    std::vector<double> form_noise(n);
    double mean_w = 0;
    int cnt = 0;
    // Weights are judged against the field's average, so this must follow the jockey changes,
    // which can alter them.
    for (const Runner& rn : race.runners)
      if (!rn.cancel_pre) mean_w += rn.weight_x10, ++cnt;
    mean_w /= std::max(1, cnt);
    const int going = s.surface == Surface::Dirt ? cond.dirt_going : cond.turf_going;
    for (int i = 0; i < n; ++i) {
      Runner& rn = race.runners[i];
      const Horse& h = w.horses_[rn.horse];
      double st = quality[i];
      if (s.surface == Surface::Jump) {
        st = 0.5 * quality[i] + 0.8 * h.jump_skill;
      } else {
        const double dd = (s.distance - h.dist_opt) / h.dist_width;
        st += 0.6 * (s.surface == Surface::Turf ? h.turf : h.dirt) - 0.35 * dd * dd;
        // Goings 3 and 4 bring in the liking for wet ground once and twice over; for a horse with
        // a negative value it is a loss.
        if (going >= 3) st += h.heavy * (going - 2) * 0.4;
        // Short turf races cost a little for each number further out: number 16 loses 0.18 against
        // number 1.
        if (s.distance <= 1400 && s.surface == Surface::Turf) st -= 0.012 * (rn.umaban - 1);
      }
      if (rn.jockey >= 0) st += w.jockeys_[rn.jockey].skill;
      // Two kilograms above the field's average cost 0.09.
      st -= 0.045 * (rn.weight_x10 - mean_w) / 10.0;
      if (h.last_run >= 0) {
        const Day rest = s.day - h.last_run;
        if (rest < 14) st -= 0.12;
        if (rest > 120) st -= 0.25;
      }
      // The form of the day enters strength only. public_view has noise of its own and counts the
      // jockey's skill again through fame, so horses with known jockeys are rated too high by the
      // public.
      form_noise[i] = r.normal(0.0, 0.40);
      rn.strength = st + form_noise[i];
      const double fame = rn.jockey >= 0 ? 1.2 * w.jockeys_[rn.jockey].skill : 0.0;
      rn.public_view = st + fame + r.normal(0.0, 0.42);
    }
    race.q.fill(0.0);
    {
      double mx = -1e9;
      for (const Runner& rn : race.runners)
        if (!rn.cancel_pre) mx = std::max(mx, rn.public_view);
      double sum = 0;
      for (const Runner& rn : race.runners)
        if (!rn.cancel_pre) {
          // Subtracting the best view first keeps every exponent at or below zero. The shares are
          // indexed by horse number and then scaled to a sum of 1, with early withdrawals left at
          // zero.
          race.q[rn.umaban] = det_exp(kPublicScale * (rn.public_view - mx));
          sum += race.q[rn.umaban];
        }
      for (double& x : race.q) x /= sum;
    }
    // The running: Plackett-Luce over the starters.
    std::vector<int> starters;
    for (int i = 0; i < n; ++i)
      if (!race.runners[i].cancel_pre && !race.runners[i].refunded) starters.push_back(i);
    std::vector<double> wt(starters.size());
    double mx = -1e9;
    for (int i : starters) mx = std::max(mx, race.runners[i].strength);
    for (std::size_t k = 0; k < starters.size(); ++k)
      wt[k] = det_exp(lambda * (race.runners[starters[k]].strength - mx));
    std::vector<int> crossing;
    std::vector<int> dnf;
    {
      // Draws the winner in proportion to weight, removes it, then draws the next from those left.
      // The two lists must be erased at the same position to stay matched.
      std::vector<int> left = starters;
      std::vector<double> lw = wt;
      while (!left.empty()) {
        const std::size_t k = r.weighted(lw, lw.size());
        crossing.push_back(left[k]);
        left.erase(left.begin() + static_cast<long>(k));
        lw.erase(lw.begin() + static_cast<long>(k));
      }
    }
    // Horses that fail to finish (never more than leaves three finishers).
    const double p_dnf = s.surface == Surface::Jump ? 0.05 : 0.0025;
    // Removal needs more than four horses in the list, so at least four finish. After an erase the
    // next horse moves into place k, which is why k advances only in the other branch.
    for (std::size_t k = 0; k < crossing.size();) {
      if (crossing.size() > 4 && r.chance(p_dnf)) {
        dnf.push_back(crossing[k]);
        crossing.erase(crossing.begin() + static_cast<long>(k));
      } else {
        ++k;
      }
    }
    // Times past the post.
    const double cls_f = s.cls == 4 ? 0.0 : s.cls == 3 ? 0.002 : s.cls == 2 ? 0.004 : s.cls == 1 ? 0.006
                         : s.cls == 5 ? 0.010 : 0.016;
    const double age_f = s.age_kind == 11 ? 0.008 : 0.0;
    // Indexed by going 1 to 4. Wet turf slows the race and wet dirt quickens it. Entry 0 serves
    // local days, where the turf going is set to 0.
    static const double turf_going[] = {0, 0, 0.008, 0.018, 0.030};
    static const double dirt_going[] = {0, 0, -0.004, -0.008, -0.010};
    const double going_f = s.surface == Surface::Dirt ? dirt_going[going] : turf_going[going];
    const double secs = base_seconds(s.surface, s.distance) * (1.0 + cls_f + age_f + going_f + r.normal(0, 0.005));
    int t = static_cast<int>(std::lround(secs * 10));
    std::vector<int> times(crossing.size());
    std::vector<bool> tie_with_prev(crossing.size(), false);
    for (std::size_t k = 0; k < crossing.size(); ++k) {
      if (k > 0) {
        int gap;
        // Gaps between neighbours are in tenths: a third are 0, 29% are 1, 15% are 2, and the rest
        // 3 or more with a long tail. A tail draw of 0.5 gives 3 + 2 = 5, which becomes 6 in the
        // back half of the field.
        const double g = r.uniform();
        if (g < 0.33) gap = 0;
        else if (g < 0.62) gap = 1;
        else if (g < 0.77) gap = 2;
        else gap = 3 + static_cast<int>(-3.0 * det_log(1.0 - r.uniform()));
        if (k > crossing.size() / 2) gap = gap * 13 / 10;
        // A dead heat is flagged separately, because two horses can share a time without one. The
        // check on the previous flag keeps ties to two horses.
        if (k < 6 && !tie_with_prev[k - 1] && r.chance(0.0012)) {
          tie_with_prev[k] = true;
          gap = 0;
        }
        t += gap;
      }
      times[k] = t;
    }
    // Stewards: a disqualification or a demotion now and then.
    std::vector<int> official = crossing;
    std::vector<int> dq;
    if (crossing.size() > 6 && r.chance(0.004)) {
      const std::size_t k = static_cast<std::size_t>(r.range(0, static_cast<int>(crossing.size()) - 2));
      if (r.chance(0.25)) {
        // A disqualified horse leaves the official order and gets no finish, but keeps its place
        // past the post and its time.
        dq.push_back(crossing[k]);
        official.erase(official.begin() + static_cast<long>(k));
        race.runners[crossing[k]].ijo = 5;
      } else if (!tie_with_prev[k] && (k + 1 >= tie_with_prev.size() || !tie_with_prev[k + 1])) {
        // Moves a horse back one to three places, or to the end. The target is worked out before
        // the erase, and the largest value then equals the shortened end, which insert accepts.
        // Horses in a dead heat are left alone so the pair is not split.
        const std::size_t to = std::min(official.size() - 1, k + static_cast<std::size_t>(r.range(1, 3)));
        const int h = official[k];
        official.erase(official.begin() + static_cast<long>(k));
        official.insert(official.begin() + static_cast<long>(to), h);
        race.runners[h].ijo = 7;
      }
    }
    for (std::size_t k = 0; k < crossing.size(); ++k) {
      Runner& rn = race.runners[crossing[k]];
      rn.nyusen = static_cast<int>(k) + 1;
      rn.time = times[k];
    }
    for (int i : dnf) race.runners[i].ijo = 4;
    // Official placings: dead heats share a place.
    std::vector<bool> tie_official(official.size(), false);
    for (std::size_t k = 1; k < official.size(); ++k) {
      const Runner& a = race.runners[official[k - 1]];
      const Runner& b = race.runners[official[k]];
      // A dead heat survives only if the two came in directly one after the other and are still
      // neighbours officially. tie_with_prev is indexed by crossing position, which is nyusen - 1.
      if (a.nyusen + 1 == b.nyusen && tie_with_prev[b.nyusen - 1]) tie_official[k] = true;
    }
    for (std::size_t k = 0; k < official.size(); ++k) {
      Runner& rn = race.runners[official[k]];
      // The second of a tied pair copies the place of the one ahead, and the next takes its own
      // position: 1, 2, 2, 4. The loop must run forwards, since it reads the finish just written.
      rn.finish = tie_official[k] ? race.runners[official[k - 1]].finish : static_cast<int>(k) + 1;
      if (tie_official[k]) {
        rn.dead_heat = 1;
        race.runners[official[k - 1]].dead_heat = 1;
      }
    }
    // Margins to the horse in front by the official order.
    for (std::size_t k = 1; k < official.size(); ++k) {
      Runner& rn = race.runners[official[k]];
      const Runner& front = race.runners[official[k - 1]];
      // After a demotion the horse in front may have the slower time, so the difference is held at
      // zero.
      const int gap = std::max(0, rn.time - front.time);
      rn.margin[0] = tie_official[k] ? "D  " : margin_code(gap, r);
      // When stewards changed the order near this horse, extra margins are given to the horses two
      // and three places ahead. For the second horse nobody is two ahead, so the first is used.
      if (front.ijo == 7 || (k >= 2 && race.runners[official[k - 2]].ijo == 7) || !dq.empty()) {
        const Runner& front2 = race.runners[official[k >= 2 ? k - 2 : 0]];
        rn.margin[1] = margin_code(std::max(0, rn.time - front2.time), r);
        if (k >= 3) rn.margin[2] = margin_code(std::max(0, rn.time - race.runners[official[k - 3]].time), r);
      }
    }
    race.n_starters = static_cast<int>(starters.size());
    race.n_finished = static_cast<int>(crossing.size());
    // Time differences and the race's own figures.
    const int winner_time = crossing.empty() ? 0 : times[0];
    const int second_time = crossing.size() > 1 ? times[1] : winner_time;
    for (int i : crossing) {
      Runner& rn = race.runners[i];
      // The first past the post gets the gap to the second, the others their gap to the first:
      // times 948, 950 and 953 give 2, 2 and 5.
      rn.time_diff = rn.nyusen == 1 ? second_time - winner_time : rn.time - winner_time;
    }
    // Must come after times and nyusen are set, as it reads the winner's time, and before the
    // closing furlongs below, which start from the race's last3f.
    race_figures(race, r);
    // Corner positions from running styles.
    const int corners = s.surface == Surface::Jump ? 4 : s.track_code == 10 ? 0 : s.distance <= 1600 ? 2 : 4;
    std::vector<std::pair<double, int>> early;
    for (int i : starters) {
      // Sorting style plus noise gives the early order, so front-running styles usually lead but
      // not every time.
      const Horse& h = w.horses_[race.runners[i].horse];
      early.push_back({h.style + r.normal(0, 0.7), i});
    }
    std::sort(early.begin(), early.end());
    std::vector<double> early_pos(n, 0), final_pos(n, 0);
    for (std::size_t k = 0; k < early.size(); ++k) early_pos[early[k].second] = static_cast<double>(k) + 1;
    for (int i : starters) final_pos[i] = race.runners[i].nyusen > 0 ? race.runners[i].nyusen : starters.size();
    for (int c = 4 - corners; c < 4; ++c) {
      // Each corner blends early position with finishing position, leaning more to the finish as
      // the race goes on. Early 2 and final 8 with f = 0.5 give 5 before noise. Corners fill the
      // array from the back, so the last corner is always index 3.
      const double f = corners == 2 ? (c == 2 ? 0.25 : 0.5) : 0.1 + 0.15 * c;
      std::vector<std::pair<double, int>> at;
      for (int i : starters) at.push_back({early_pos[i] * (1 - f) + final_pos[i] * f + r.normal(0, 0.8), i});
      std::sort(at.begin(), at.end());
      std::string text;
      for (std::size_t k = 0; k < at.size(); ++k) {
        race.runners[at[k].second].corner[c] = static_cast<int>(k) + 1;
        if (k > 0) text += r.chance(0.22) ? "-" : ",";
        text += std::to_string(race.runners[at[k].second].umaban);
      }
      if (text.size() > 70) text.resize(70);
      race.corner_text[c] = text;
    }
    // Horses that did not finish have their corner places cleared here, though their numbers
    // remain in the corner text.
    for (int i : dnf) race.runners[i].corner.fill(0);
    for (int i : starters) {
      Runner& rn = race.runners[i];
      const int first = corners == 0 ? rn.nyusen : rn.corner[4 - corners];
      const int m = static_cast<int>(starters.size());
      // Classifies by place at the first recorded corner: leader, first third, middle third, rest.
      // With 15 starters that is 1, 2 to 5, 6 to 10 and 11 onwards. Without corners the finishing
      // order is used. Non-finishers have no place, so the next line sets them to 0.
      rn.kyaku = first == 1 ? 1 : first * 3 <= m ? 2 : first * 3 <= 2 * m ? 3 : 4;
      if (rn.ijo == 4) rn.kyaku = 0;
    }
    // Each horse's last three and four furlongs.
    for (int i : crossing) {
      Runner& rn = race.runners[i];
      const Horse& h = w.horses_[rn.horse];
      // Starts from the race's own figure, adds 45% of the time lost to the winner, and credits
      // late runners: style 4 is 4.5 tenths faster and style 1 is 4.5 slower. The clamp keeps each
      // horse between 1.5 s quicker and 4.5 s slower than the race.
      const double v = race.last3f + (rn.time - winner_time) * 0.45 - (h.style - 2.5) * 3.0 + r.normal(0, 2.5);
      rn.last3f = std::clamp(static_cast<int>(std::lround(v)), race.last3f - 15, race.last3f + 45);
      rn.last4f = rn.last3f + (race.last4f - race.last3f) + static_cast<int>(std::lround(r.normal(0, 2)));
    }
    // Mining-style forecast: the public's view with noise.
    {
      std::vector<std::pair<double, int>> f;
      // The view is negated so that an ascending sort puts the favourite first. Only starters are
      // ranked.
      for (int i : starters) f.push_back({-(race.runners[i].public_view + r.normal(0, 0.3)), i});
      std::sort(f.begin(), f.end());
      for (std::size_t k = 0; k < f.size(); ++k) {
        Runner& rn = race.runners[f[k].second];
        rn.mining_rank = static_cast<int>(k) + 1;
        rn.mining_time = winner_time + static_cast<int>(k) * 2 + r.range(-3, 3);
      }
    }
    prizes(race);
  }

  void race_figures(Race& race, Rng& r) {
    const RaceSpec& s = race.spec;
    race.laps.clear();
    const int total = race.runners.empty() ? 0 : [&] {
      for (const Runner& rn : race.runners)
        if (rn.nyusen == 1) return rn.time;
      return 0;
    }();
    if (s.surface == Surface::Jump) {
      // Average pace scaled to a mile of 1609 m: 2060 tenths over 3000 m give 1105. Jump races get
      // no laps, and their closing figures are simply drawn.
      race.mile_time = static_cast<int>(std::lround(total * 1609.0 / s.distance));
      race.first3f = race.first4f = race.last3f = race.last4f = 0;
      race.last3f = 130 + r.range(0, 30);
      race.last4f = race.last3f + 135;
      return;
    }
    // Sections of 200 m, rounded up, with the odd length at the start: 1500 m has eight sections
    // and the first is 100 m.
    const int n = (s.distance + 199) / 200;
    const int first_len = s.distance - 200 * (n - 1);
    std::vector<double> shape(n);
    for (int k = 0; k < n; ++k) {
      double x = 1.0;
      // Relative pace by section: slow from the gate, quickest in the second, and easing over the
      // last three. Only the proportions matter, as they are scaled to the winner's time.
      if (k == 0) x = 1.06 * first_len / 200.0;
      else if (k == 1) x = 0.93;
      else if (k >= n - 3) x = 0.97 + 0.02 * (k - (n - 3)) + r.normal(0, 0.01);
      else x = 1.0 + r.normal(0, 0.02) + (s.distance >= 2000 ? 0.02 : 0.0);
      shape[k] = x;
    }
    const double sum = std::accumulate(shape.begin(), shape.end(), 0.0);
    int acc = 0;
    for (int k = 0; k < n; ++k) {
      const int lap = static_cast<int>(std::lround(total * shape[k] / sum));
      race.laps.push_back(lap);
      acc += lap;
    }
    // Rounding each lap can leave a few tenths over; the last lap takes them, so the laps add up
    // to the winner's time exactly.
    race.laps.back() += total - acc;
    auto sum_of = [&](int from, int count) {
      int x = 0;
      for (int k = from; k < from + count && k < n; ++k) x += race.laps[k];
      return x;
    };
    race.first3f = sum_of(0, 3);
    race.first4f = sum_of(0, 4);
    race.last3f = sum_of(std::max(0, n - 3), 3);
    race.last4f = sum_of(std::max(0, n - 4), 4);
    race.record = r.chance(0.003) ? 2 : r.chance(0.01) ? 1 : 0;
  }

  void prizes(Race& race) {
    RaceSpec& s = race.spec;
    const std::int64_t p1 = first_prize(s);
    // Shares are 100, 40, 25, 15 and 10%, so a first prize of 55,000 gives 22,000, 13,750, 8,250
    // and 5,500. The two zero places leave room for a tie that runs past fifth.
    const std::int64_t nominal[7] = {p1, p1 * 4 / 10, p1 / 4, p1 * 15 / 100, p1 / 10, 0, 0};
    std::int64_t fuka[5] = {0, 0, 0, 0, 0};
    if (s.grade != ' ') {
      // Any grade other than blank pays this extra, titled 'E' races included; second gets 30% and
      // third 15% of it.
      const std::int64_t f1 = s.grade == 'A' ? 120000 : (s.grade == 'B' || s.grade == 'C') ? 40000 : 8000;
      fuka[0] = f1;
      fuka[1] = f1 * 3 / 10;
      fuka[2] = f1 * 15 / 100;
    }
    // Placed horses in official order; tied places share their prizes.
    std::vector<int> placed;
    for (std::size_t i = 0; i < race.runners.size(); ++i)
      if (race.runners[i].finish > 0 && race.runners[i].finish <= 5) placed.push_back(static_cast<int>(i));
    std::sort(placed.begin(), placed.end(), [&](int a, int b) {
      return race.runners[a].finish != race.runners[b].finish ? race.runners[a].finish < race.runners[b].finish
                                                              : race.runners[a].umaban < race.runners[b].umaban;
    });
    s.honshokin.fill(0);
    s.fukashokin.fill(0);
    for (std::size_t k = 0; k < placed.size() && k < 7;) {
      std::size_t e = k + 1;
      while (e < placed.size() && race.runners[placed[e]].finish == race.runners[placed[k]].finish) ++e;
      std::int64_t hs = 0, fs = 0;
      // Tied horses pool the prizes of the places they fill and split them evenly. Two sharing
      // second with a first prize of 55,000 get (22,000 + 13,750) / 2 = 17,875 each. Integer
      // division drops any remainder.
      for (std::size_t x = k; x < e; ++x) {
        hs += x < 7 ? nominal[x] : 0;
        fs += x < 5 ? fuka[x] : 0;
      }
      const std::int64_t m = static_cast<std::int64_t>(e - k);
      for (std::size_t x = k; x < e && x < 7; ++x) {
        Runner& rn = race.runners[placed[x]];
        rn.prize = hs / m;
        rn.fuka = fs / m;
        s.honshokin[x] = rn.prize;
        if (x < 5) s.fukashokin[x] = rn.fuka;
      }
      k = e;
    }
    // The card shows the prizes before ties, so it can differ from what was paid out.
    race.card_prizes = {nominal[0], nominal[1], nominal[2], nominal[3], nominal[4], 0, 0};
    race.card_fuka = {fuka[0], fuka[1], fuka[2], 0, 0};
  }

  // ---- careers -------------------------------------------------------------

  void after_race(Race& race, Rng& r) {
    const RaceSpec& s = race.spec;
    for (Runner& rn : race.runners) {
      Horse& h = w.horses_[rn.horse];
      // A scratched horse just waits two to six weeks; no start is counted, and its form, weight
      // and last run stay as they were.
      if (rn.cancel_pre || rn.refunded) {
        h.ready = s.day + r.range(14, 42);
        continue;
      }
      h.last_jockey = rn.jockey;
      // Recorded before a possible change of trainer further down, so the old trainer remains here
      // until the horse has run for the new one.
      h.last_trainer = h.trainer;
      if (!rn.unmeasured && rn.horse_weight > 0) h.weight = rn.horse_weight;
      h.last_run = s.day;
      h.prize += rn.prize;
      // Form drifts back to zero by 15% each run while taking a small new push, so good and bad
      // spells last a few races.
      h.form = 0.85 * h.form + r.normal(0, 0.08);
      const bool won = rn.finish == 1;
      if (s.surface == Surface::Jump) {
        ++h.jump_starts;
        if (won) ++h.jump_wins;
      } else {
        ++h.starts;
        // A win at a local course ends a losing run and counts for the jockey, but does not raise
        // the horse's class.
        if (won && !s.local) {
          ++h.wins;
          h.cls = std::min(4, h.wins);
        }
      }
      if (won && rn.jockey >= 0) ++w.jockeys_[rn.jockey].wins;
      h.losing = won ? 0 : h.losing + 1;
      if (h.local) {
        h.ready = s.day + 30;
        continue;
      }
      // The normal break is two to seven weeks. The two rarer draws replace it with a long rest or
      // a return after seven days, and failing to finish adds 60 days. The result is always after
      // today, so a horse cannot be picked again on the same day.
      int gap = r.range(14, 49);
      if (r.chance(0.10)) gap = r.range(90, 300);
      if (r.chance(0.03)) gap = 7;
      if (rn.ijo == 4) gap += 60;
      h.ready = s.day + gap;
      // Leaving racing.
      const int age = rn.age;
      const CivilDate d = s.date;
      // With three-year-old maiden races over after September 10th, most horses still winless
      // leave after their next start.
      if (h.wins == 0 && !h.jumper && age >= 3 && (d.month > 9 || (d.month == 9 && d.day > 10)) &&
          r.chance(0.88))
        h.retired = true;
      // These tests are separate draws, and any one of them is enough. The retired flag is only
      // ever set, and prune later takes the horse off the active list.
      if (h.wins == 0 && age == 3 && h.losing >= 8 && r.chance(0.25)) h.retired = true;
      if (age >= 7 && r.chance(age >= 9 ? 0.4 : 0.15)) h.retired = true;
      if (h.cls >= 1 && h.cls <= 3 && h.losing >= 12 && r.chance(0.25)) h.retired = true;
      if (r.chance(0.015)) h.retired = true;
      // Modest older flat horses on a long losing run may turn to jumping; build_pools then places
      // them with the jumpers.
      if (!h.jumper && age >= 4 && h.cls <= 2 && h.losing >= 6 && r.chance(0.06)) h.jumper = true;
      if (h.sex == 1 && age >= 3 && h.losing >= 4 && r.chance(0.02)) h.sex = 3;
      if (r.chance(0.004)) {
        std::vector<double> tw(w.trainers_.size(), 0.0);
        for (std::size_t i = 0; i < tw.size(); ++i)
          if (w.trainers_[i].region == h.region) tw[i] = w.trainers_[i].weight;
        h.trainer = static_cast<int>(r.weighted(tw, tw.size()));
      }
      if (!h.blinker && h.losing >= 3 && r.chance(0.04)) h.blinker = true;
      else if (h.blinker && r.chance(0.03)) h.blinker = false;
    }
  }

  // ---- workouts ------------------------------------------------------------

  void workouts_for(const Race& race, Rng& r) {
    const Day d = race.spec.day;
    if (d < span_lo) return;
    const int wd = common::weekday(race.spec.date);
    // Days back to the Wednesday before the race. Sunday is (6 - 2 + 7) % 7 = 4. When that would
    // be less than two days, the week before is used, so a Thursday race goes back 8.
    int back = (wd - 2 + 7) % 7;
    if (back < 2) back += 7;
    for (const Runner& rn : race.runners) {
      const Horse& h = w.horses_[rn.horse];
      if (h.local) continue;
      std::vector<std::pair<Day, int>> days;  // (date, intensity 0 main .. 2 light)
      const Day main = d - back + (r.chance(0.3) ? 1 : 0);
      days.push_back({main, 0});
      if (r.chance(0.6)) days.push_back({main - 7, 1});
      const int light = r.range(0, 2);
      for (int k = 0; k < light; ++k) {
        const Day x = d - r.range(2, 12);
        // No workouts are recorded on Mondays, so such a draw is dropped, not moved.
        if (common::weekday(common::civil_from_days(x)) == 0) continue;
        bool dup = false;
        for (auto& p : days) dup = dup || p.first == x;
        if (!dup) days.push_back({x, 2});
      }
      const Trainer& tr = w.trainers_[h.trainer];
      for (auto [day, intensity] : days) {
        if (common::weekday(common::civil_from_days(day)) == 0) continue;
        Workout wk;
        wk.date = day;
        wk.horse = rn.horse;
        wk.tresen = tr.region;
        wk.wood = !r.chance(tr.hill);
        const double q = ability_on(h, d);
        if (!wk.wood) {
          // Four furlongs in tenths of a second: 525 for an average horse, 18 less per unit of
          // ability. Intensity 1 adds 30 and intensity 2 adds 84.
          const int h4 = std::clamp(
              static_cast<int>(std::lround(525 - 18 * q + 18 * intensity + 12 * intensity * intensity + r.normal(0, 11))),
              470, 700);
          static const double share[] = {0.262, 0.253, 0.246, 0.239};
          int acc = 0;
          for (int k = 4; k >= 2; --k) {
            const int lap = static_cast<int>(std::lround(h4 * (share[4 - k] + r.normal(0, 0.006))));
            wk.lap[k] = lap;
            acc += lap;
          }
          // The last furlong takes what the others leave, so the laps sum to h4. Without noise,
          // 525 splits into 138, 133, 129 and 125. haron[k] is the time of the last k furlongs,
          // here 254 for two.
          wk.lap[1] = h4 - acc;
          wk.haron[2] = wk.lap[2] + wk.lap[1];
          wk.haron[3] = wk.haron[2] + wk.lap[3];
          wk.haron[4] = h4;
          // A clock time written as a number: 2 hours and 35 minutes past six is 835. Minutes stay
          // below 60, so it is not a count of minutes.
          wk.hhmm = 600 + r.range(0, 4) * 100 + r.range(0, 59);
          if (r.chance(0.004)) {
            wk.lap[1] = 0;
            wk.haron[2] = 0;
          }
        } else {
          wk.course = r.range(0, 4);
          wk.mawari = tr.region == 0 ? 0 : 1;
          const int len = intensity == 0 ? (r.chance(0.5) ? 6 : r.chance(0.6) ? 5 : 7) : r.range(4, 5);
          const int lap1 = std::clamp(
              static_cast<int>(std::lround(122 - 4 * q + 8 * intensity + r.normal(0, 4))), 110, 160);
          wk.lap[1] = lap1;
          // Furlongs further from the finish are slower, by 2.2 tenths each after a first step of
          // 3. haron below adds them up from the finish backwards.
          for (int k = 2; k <= len; ++k)
            wk.lap[k] = std::clamp(static_cast<int>(std::lround(lap1 + 3 + 2.2 * (k - 1) + r.normal(0, 3))), 110,
                                   199);
          int acc = 0;
          for (int k = 1; k <= len; ++k) {
            acc += wk.lap[k];
            if (k >= 2) wk.haron[k] = acc;
          }
          if (r.chance(0.015)) {
            wk.lap[len] = -1;
            wk.haron[len] = -1;
          }
          if (r.chance(0.004)) {
            wk.lap[1] = 0;
            wk.haron[2] = 0;
          }
          wk.hhmm = 600 + r.range(0, 3) * 100 + r.range(0, 59);
        }
        // Stored under the workout's own date, since races on several days can add to the same
        // one.
        pending[day].push_back(wk);
      }
    }
  }

  void flush_workouts(Day before) {
    while (!pending.empty() && pending.begin()->first < before) {
      // Takes the whole entry out of the map, so the list can be sorted and handed on while the
      // date is already gone from pending.
      auto node = pending.extract(pending.begin());
      std::vector<Workout>& list = node.mapped();
      // One workout per horse, course and day.
      std::stable_sort(list.begin(), list.end(), [](const Workout& a, const Workout& b) {
        // The earliest time comes first within a horse and course type, and unique keeps the first
        // of equal neighbours, so the earliest workout survives.
        if (a.wood != b.wood) return a.wood < b.wood;
        if (a.horse != b.horse) return a.horse < b.horse;
        return a.hhmm < b.hhmm;
      });
      list.erase(std::unique(list.begin(), list.end(),
                             [](const Workout& a, const Workout& b) { return a.wood == b.wood && a.horse == b.horse; }),
                 list.end());
      // Workouts from the two weeks before the span are delivered too; older ones are dropped.
      if (node.key() >= span_lo - 14 && sink) sink->workouts(w, node.key(), list);
    }
  }

  // ---- one race day ----------------------------------------------------------

  Conditions conditions_for(const RaceDayPlan& plan, const CourseDay& cd, Rng& r) const {
    Conditions c;
    const int m = plan.date.month;
    const double rain = (m == 6 || m == 7 || m == 9) ? 0.2 : 0.12;
    const double u = r.uniform();
    if (u < rain) c.weather = r.chance(0.7) ? 3 : 4;
    else if (u < rain + 0.3) c.weather = 2;
    else c.weather = 1;
    // Applied last, so in winter it replaces whatever was drawn above. Values 5 and 6 also count
    // as wet below.
    if ((m <= 2 || m == 12) && cd.course != 10 && r.chance(0.03)) c.weather = r.chance(0.5) ? 5 : 6;
    const double wet = c.weather >= 3 ? 1.6 : c.weather == 2 ? 0.5 : 0.0;
    auto going = [&](double bias) {
      // Wetness plus noise is cut into four steps. In weather 3, without noise, turf is 1.6 - 0.2
      // = 1.4 and gives 2, while dirt is 1.85 and gives 3.
      const double x = wet + bias + r.normal(0, 0.6);
      return x < 0.7 ? 1 : x < 1.5 ? 2 : x < 2.3 ? 3 : 4;
    };
    c.turf_going = going(-0.2);
    c.dirt_going = going(0.25);
    return c;
  }

  void start_times(std::vector<RaceSpec>& card, const CourseDay& cd) const {
    // Minutes after midnight, indexed by slot. Race 11 in slot 0 starts at 605 + 335 = 940, which
    // is 15:40, or 15:45 for a grade A race.
    static const int base[] = {10 * 60 + 5, 9 * 60 + 55, 9 * 60 + 50};
    static const int offs[] = {0, 30, 60, 90, 140, 170, 200, 230, 265, 300, 335, 370};
    for (RaceSpec& s : card) {
      s.start = base[cd.slot] + offs[s.race_no - 1];
      if (s.race_no == 11 && s.grade == 'A') s.start += 5;
    }
  }

  void run_day(const RaceDayPlan& plan) {
    Rng r = rng({10, static_cast<std::uint64_t>(plan.day)});
    std::vector<bool> used(w.horses_.size(), false);
    // Taken once, before any race is run. Pools do not shrink during the day; used alone records
    // who is already entered.
    Pools pools = build_pools(plan.day, used);
    RaceDay rd;
    rd.plan = plan;
    const auto jockeys = jockeys_by_course(plan, r);
    std::vector<int> rides(w.jockeys_.size(), 0);
    // Cards of every course, then entries: the big races choose first.
    std::vector<std::vector<RaceSpec>> cards;
    for (const CourseDay& cd : plan.courses) {
      // All cards are made before any entries, so that a big race can choose ahead of smaller ones
      // at every course, not just its own.
      cards.push_back(card_for(plan, cd, pools, r));
      start_times(cards.back(), cd);
      rd.conds.push_back(conditions_for(plan, cd, r));
    }
    struct Pending {
      std::size_t course;
      int race;
      int priority;
    };
    std::vector<Pending> order;
    for (std::size_t c = 0; c < cards.size(); ++c)
      for (int i = 0; i < 12; ++i) {
        const RaceSpec& s = cards[c][i];
        // Lower numbers choose horses first: grade A, then B and C, other open races, jumps, class
        // 3 down to class 1, and last the newcomers and maidens. The stable sort keeps course and
        // race order within a level.
        int pr = s.grade == 'A' ? 0 : (s.grade == 'B' || s.grade == 'C') ? 1 : s.cls == 4 ? 2 : s.surface == Surface::Jump ? 3
               : s.cls == 3 ? 4 : s.cls == 2 ? 5 : s.cls == 1 ? 6 : 7;
        order.push_back({c, i, pr});
      }
    std::stable_sort(order.begin(), order.end(), [](const Pending& a, const Pending& b) { return a.priority < b.priority; });
    std::vector<std::vector<std::vector<int>>> entries(cards.size(), std::vector<std::vector<int>>(12));
    for (const Pending& p : order) {
      const RaceSpec& s = cards[p.course][p.race];
      const int field = field_target(s, r);
      entries[p.course][p.race] = choose_entries(s, plan.courses[p.course].slot, pools, used, r, field);
    }
    // A race that drew too few horses becomes a condition race of the older
    // horses, in the class with the most horses left.
    for (const Pending& p : order) {
      if (entries[p.course][p.race].size() >= 5) continue;
      // Frees the few horses found, so they can be entered in the replacement or in a later one.
      for (int h : entries[p.course][p.race]) used[h] = false;
      RaceSpec& s = cards[p.course][p.race];
      RaceSpec f;
      // Starts from a blank specification and keeps only place, number and start time, so no
      // grade, title or prize condition of the dropped race remains.
      fill_spec(f, plan, plan.courses[p.course], s.race_no);
      f.start = s.start;
      f.age_kind = plan.date.month >= 6 ? 13 : 14;
      std::array<int, 4> left{};
      for (int c = 1; c <= 3; ++c)
        for (int g = f.age_kind == 13 ? 1 : 2; g <= 2; ++g)
          for (int h : pools.flat[g][c]) left[c] += used[h] ? 0 : 1;
      // max_element starts at index 1, and subtracting begin() turns the position into the class.
      // When classes tie, the lowest wins.
      f.cls = static_cast<int>(std::max_element(left.begin() + 1, left.end()) - left.begin());
      f.weight_rule = 4;
      choose_layout(f, r, 0.45);
      s = f;
      entries[p.course][p.race] = choose_entries(s, plan.courses[p.course].slot, pools, used, r, field_target(s, r));
    }
    for (std::size_t c = 0; c < cards.size(); ++c) {
      const CourseDay& cd = plan.courses[c];
      // A going change later in the day now and then.
      int change_from = 13;
      if (rd.conds[c].weather >= 3 && r.chance(0.25)) change_from = r.range(5, 11);
      for (int i = 0; i < 12; ++i) {
        // Even the replacement may be short of horses; the number then stays unused and the later
        // races keep theirs.
        if (entries[c][i].size() < 5) continue;  // not enough horses: the race is not run
        Race race;
        race.spec = cards[c][i];
        Conditions cond = rd.conds[c];
        // change_from is 13 when nothing changes, past the last race. From the changed race on,
        // both goings are one step wetter, with 4 as the limit. The time noted is 35 minutes
        // before the start, taken before any delay below.
        if (race.spec.race_no >= change_from) {
          cond.turf_going = std::min(4, cond.turf_going + 1);
          cond.dirt_going = std::min(4, cond.dirt_going + 1);
          race.going_change_slot = race.spec.start - 35;
        }
        if (r.chance(0.004)) {
          race.start_before_change = race.spec.start;
          race.spec.start += 5 * r.range(1, 3);
        }
        // Turf alone has a rail letter, which moves on every three days of the meeting and returns
        // to A after D: day 4 gives (4 - 1) / 3 = 1, so B.
        race.spec.course_kubun = race.spec.surface == Surface::Turf
                                     ? std::string(1, static_cast<char>('A' + (cd.nichime - 1) / 3 % 4)) + " "
                                     : "  ";
        // Keep this order: settle_pools needs the shares and placings from run_race, and
        // after_race updates the horses whose current ability workouts_for uses. The race is moved
        // into the day's record last and must not be touched after that.
        run_race(race, entries[c][i], jockeys[c], rides, cond, r);
        settle_pools(race, r, sales_of(race.spec, cd.slot, r));
        after_race(race, r);
        workouts_for(race, r);
        ++w.races_run_;
        rd.races.push_back(std::move(race));
      }
    }
    // A race on a later day adds workouts at most 15 days back, so such races no longer touch
    // dates before this one.
    flush_workouts(plan.day - 14);
    if (plan.day >= span_lo && sink) sink->race_day(w, rd);
    prune();
  }

  void run_local(Day day, const std::vector<const FixedRace*>& list) {
    Rng r = rng({11, static_cast<std::uint64_t>(day)});
    // A fresh list is enough even when JRA races ran today, because after_race has already set
    // those horses' ready day past today.
    std::vector<bool> used(w.horses_.size(), false);
    Pools pools = build_pools(day, used);
    std::vector<Race> races;
    std::vector<int> rides(w.jockeys_.size(), 0);
    std::vector<int> jra_jockeys;
    for (std::size_t j = 0; j < w.jockeys_.size(); ++j)
      if (!w.jockeys_[j].local && jockey_active(static_cast<int>(j)) && w.jockeys_[j].skill > 0.05)
        jra_jockeys.push_back(static_cast<int>(j));
    // Numbers are counted so that the last race on the list is race 12; a list of two becomes 11
    // and 12, starting at 15:40 and 16:15.
    int race_no = 12 - static_cast<int>(list.size());
    for (const FixedRace* f : list) {
      Race race;
      RaceSpec& s = race.spec;
      s.day = day;
      s.date = common::civil_from_days(day);
      s.course = f->course;
      // Local races have no meeting numbers in the calendar entry, so the month and the week of
      // the month stand in: the 15th is (15 - 1) / 7 + 1 = 3.
      s.kai = s.date.month;
      s.nichime = (s.date.day - 1) / 7 + 1;
      s.race_no = ++race_no;
      const int wd = common::weekday(s.date);
      s.yobi = wd == 5 ? 1 : wd == 6 ? 2 : 4 + wd;
      s.local = true;
      set_fixed(s, *f);
      // Must follow set_fixed, which sets a weight rule of its own.
      s.weight_rule = 2;
      s.start = 15 * 60 + 40 + 35 * (race_no - 11);
      // Four to six JRA horses, the rest from the local course.
      const int jra = r.range(4, 6);
      RaceSpec probe = s;
      probe.cls = 4;
      std::vector<int> horses = choose_entries(probe, 0, pools, used, r, jra);
      const int maxf = course_info(s.course).max_field;
      // Shuffles a copy, so the base order of local_horses stays the same for every race and day.
      std::vector<int> locals = local_horses;
      for (int i = static_cast<int>(locals.size()) - 1; i > 0; --i)
        std::swap(locals[i], locals[r.below(static_cast<std::uint64_t>(i) + 1)]);
      for (int i : locals) {
        if (static_cast<int>(horses.size()) >= maxf) break;
        const Horse& h = w.horses_[i];
        const int age = s.date.year - h.birth_year;
        if (used[i] || h.ready > day) continue;
        if (s.fillies && h.sex != 2) continue;
        if (s.age_kind == 12 && age != 3) continue;
        if (s.age_kind == 14 && age < 4) continue;
        if (s.age_kind == 13 && age < 3) continue;
        horses.push_back(i);
        used[i] = true;
      }
      // Too few runners: the race is left out, though its number is used up and the horses already
      // picked stay marked for today.
      if (horses.size() < 5) continue;
      Conditions c;
      c.weather = r.chance(0.8) ? 1 : 2;
      c.dirt_going = r.range(1, 3);
      c.turf_going = 0;
      run_race(race, horses, jra_jockeys, rides, c, r);
      race.has_results = true;
      after_race(race, r);
      workouts_for(race, r);
      races.push_back(std::move(race));
    }
    if (day >= span_lo && sink && !races.empty()) sink->local_races(w, day, races);
  }

  void run(Sink& s) {
    sink = &s;
    // Starting whole years early lets horses build real records, so the span opens with simulated
    // form and not just made-up careers.
    const CivilDate first{opt.from.year - opt.burn_in_years, 1, 1};
    sim_lo = common::days_from_civil(first);
    span_lo = common::days_from_civil(opt.from);
    span_hi = common::days_from_civil(opt.to);
    cal = build_calendar(first, opt.to);
    // Race days with race-day slices: the last ones of the span.
    std::vector<Day> span_days;
    for (const RaceDayPlan& d : cal.days)
      if (d.day >= span_lo) span_days.push_back(d.day);
    // A negative setting means every race day of the span; otherwise the last so many, limited to
    // how many there are. The dates stay in rising order, which realtime_day needs.
    if (opt.realtime_days < 0)
      w.realtime_days_ = span_days;
    else
      w.realtime_days_.assign(span_days.end() - std::min<std::ptrdiff_t>(opt.realtime_days, span_days.size()),
                              span_days.end());
    // People come first, because make_horse draws trainers and owners from the lists made here.
    make_people();
    seed_population(first.year);
    std::map<Day, std::vector<const FixedRace*>> local_by_day;
    for (const FixedRace& f : cal.local) local_by_day[f.day].push_back(&f);
    std::size_t next_day = 0;
    // One year early, so the first pass of the loop already counts as a new year.
    int year = first.year - 1;
    for (Day d = sim_lo; d <= span_hi; ++d) {
      const CivilDate cd = common::civil_from_days(d);
      if (cd.year != year) {
        year = cd.year;
        // In the first year only the crop turning two is added, since seed_population has just
        // made the older horses; a year start then would retire some of them at once.
        if (year > first.year) year_start(year);
        else add_crop(year - 2, kCrop);
      }
      if (cd.month == 3 && cd.day == 1) jockey_year(year);
      // Walks the calendar with a single index, which works because its days are in date order and
      // none lies before sim_lo.
      if (next_day < cal.days.size() && cal.days[next_day].day == d) run_day(cal.days[next_day++]);
      auto it = local_by_day.find(d);
      // Local races run after the JRA card of the same day, so they choose from the horses that
      // are left.
      if (it != local_by_day.end()) run_local(d, it->second);
    }
    // Nothing more can be added now, so everything up to and including the last day is sent.
    flush_workouts(span_hi + 1);
    sink = nullptr;
  }
};

World::World(const Options& options) : options_(options) {}

void World::run(Sink& sink) {
  // Lives only for this call; the people and horses it made stay in the World and can be read
  // afterwards.
  Impl impl(*this);
  impl.run(sink);
}

bool World::realtime_day(Day day) const {
  // Needs realtime_days_ sorted, as Impl::run leaves it. Before a run the list is empty and the
  // answer is false.
  return std::binary_search(realtime_days_.begin(), realtime_days_.end(), day);
}

}  // namespace trv::jvsim

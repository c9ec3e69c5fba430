#pragma once
// The simulated world of JRA racing: horses with careers, jockeys, trainers,
// owners, the race programme, race results and the betting pools. It knows
// nothing of record layouts; it hands finished race days to a sink.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/jvsim/courses.hpp"
#include "tools/jvsim/prng.hpp"
#include "tools/jvsim/schedule.hpp"

namespace trv::jvsim {

constexpr int kMaxRunners = 18;

struct Horse {
  std::string id;    // ten-digit registration number
  std::string name;  // katakana
  int birth_year = 0;
  int sex = 1;             // 1 colt, 2 filly, 3 gelding
  std::string coat = "03";
  std::string symbol = "00";
  int region = 0;          // 0 east (Miho), 1 west (Ritto)
  int trainer = 0;
  int owner = 0;
  bool local = false;      // a local-course horse met only in exchange races
  // Latent qualities.
  double ability = 0.0;
  double maturity = 1.0;   // how late the horse comes to its best
  double turf = 0.0;       // surface aptitudes
  double dirt = 0.0;
  double dist_opt = 1800;  // best distance in metres
  double dist_width = 400;
  double heavy = 0.0;      // aptitude for soft going
  double jump_skill = 0.0;
  int style = 2;           // 1 front runner .. 4 closer
  double form = 0.0;       // slow drift of its current form
  int base_weight = 470;   // mature body weight in kg
  // Career.
  Day debut_after = 0;
  Day ready = 0;           // first day it can race again
  Day last_run = -1;
  int starts = 0;
  int wins = 0;
  int jump_starts = 0;
  int jump_wins = 0;
  int cls = 0;             // 0 maiden, 1..3 win classes, 4 open
  int losing = 0;          // runs since the last win
  bool jumper = false;
  bool retired = false;
  bool blinker = false;
  int weight = 0;          // body weight at the last weigh-in (0: never weighed)
  int last_trainer = -1;   // trainer at the previous run
  int last_jockey = -1;
  std::int64_t prize = 0;  // earnings, 100 yen
};

struct Jockey {
  std::string code;  // five digits
  std::string name;  // abbreviation
  int region = 0;
  double skill = 0.0;
  int apprentice = 0;  // allowance code 0..3
  int debut_year = 0;
  int wins = 0;
  bool local = false;
};

struct Trainer {
  std::string code;
  std::string name;
  int region = 0;
  double skill = 0.0;
  double hill = 0.5;  // share of hill work against woodchip work
  double weight = 1.0;  // stable size
};

struct Owner {
  std::string code;  // six digits
  std::string name;
  std::string silks;
};

// What a race is: the card's fixed part.
struct RaceSpec {
  Day day = 0;
  common::CivilDate date;
  int course = 0;
  int kai = 0;
  int nichime = 0;
  int race_no = 0;
  int yobi = 1;          // 1 Saturday, 2 Sunday, 3 holiday, 4.. weekdays
  bool local = false;    // an exchange race at a local course
  Surface surface = Surface::Turf;
  int distance = 0;
  int track_code = 0;
  std::string course_kubun = "  ";
  int age_kind = 13;     // 11 2yo, 12 3yo, 13 3yo+, 14 4yo+, 18 jump 3yo+, 19 jump 4yo+
  int cls = 1;           // 0 newcomer, 5 maiden, 1..3 win classes, 4 open
  bool fillies = false;
  bool designated = false;  // open to designated jockeys
  bool mixed = false;       // open to foreign-bred horses
  int weight_rule = 3;   // 1 handicap, 2 allowance, 3 age, 4 set weights
  char grade = ' ';      // A..C graded, F..H jump graded, L listed, E special, ' ' ordinary
  std::string name, name_en, short10, short6, short3;
  int kyosomei_kubun = 0;
  int jusho_kaiji = 0;
  int special_no = 0;
  int start = 0;         // minutes after midnight
  std::array<std::int64_t, 7> honshokin{};  // 100 yen, places 1..5 (6, 7 for dead heats)
  std::array<std::int64_t, 5> fukashokin{};
  int max_field = 18;
};

// The going, weather and changes of one course's race day.
struct Conditions {
  int weather = 1;
  int turf_going = 1;
  int dirt_going = 1;
};

struct Runner {
  int horse = -1;
  int jockey = -1;
  int card_jockey = -1;      // the jockey of the card when changed on the day
  int trainer = -1;
  int owner = -1;
  int waku = 0;
  int umaban = 0;
  int age = 0;
  int weight_x10 = 0;        // carried weight, tenths of a kg
  int card_weight_x10 = 0;   // before a change (0: none)
  int apprentice = 0;
  int card_apprentice = 0;
  int horse_weight = 0;      // kg on the day (0: not weighed)
  int weight_diff = 0;
  bool first_weigh = false;  // first start: no difference
  bool unmeasured = false;   // could not be weighed
  bool blinker = false;
  int ijo = 0;               // abnormality code 0, 1, 3, 4, 5, 7
  bool cancel_pre = false;   // scratched before the sale
  bool refunded = false;     // scratched after the sale
  int scratch_time = 0;      // minute of the day of an after-sale scratch
  int nyusen = 0;            // order past the post
  int finish = 0;            // official placing (0: none)
  int dead_heat = 0;         // number of other horses it dead-heated with
  int time = 0;              // tenths of a second (0: none)
  int last3f = 0, last4f = 0;
  std::array<int, 4> corner{};
  int kyaku = 0;
  std::array<std::string, 3> margin{{"   ", "   ", "   "}};
  int time_diff = 0;         // tenths behind the winner (winner: ahead of the second)
  double strength = 0.0;     // on the day, as the race saw it
  double public_view = 0.0;  // as the betting public saw it
  int win_odds_x10 = 0;
  int popularity = 0;
  std::int64_t prize = 0, fuka = 0;
  int mining_rank = 0, mining_time = 0;
};

// Combination spaces of the eight bet types.
int combo_count(int bet_type);            // 18, 18, 36, 153, 153, 306, 816, 4896
std::array<int, 3> combo_horses(int bet_type, int index);  // numbers (bracket numbers for 3), 0 unused
int combo_index(int bet_type, int a, int b = 0, int c = 0);
std::string combo_text(int bet_type, int index);  // "07", "36", "0512", "010512"

struct Payout {
  int combo = -1;            // index; -1 for a special payout or a nothing-sold slot
  std::int64_t yen = 0;      // per 100 yen
  int popularity = 0;
};

// Odds of one combination as a board shows them.
struct OddsCell {
  enum State : unsigned char { Blank, Ok, NoVote, CancelPre, CancelPost };
  State state = Blank;
  std::int64_t low = 0;      // tenths
  std::int64_t high = 0;     // tenths (place and quinella place)
  int popularity = 0;
};

struct Pool {
  bool sold = false;
  std::vector<std::int64_t> votes;  // per combination, 100-yen units (trifecta: empty)
  std::vector<int> popularity;      // by votes, 0 when none
  std::int64_t total = 0;           // sold
  std::int64_t refund = 0;          // refunded
  std::vector<Payout> payouts;
  bool special = false;             // no winning vote: special payout
  bool refund_flag = false;
  std::vector<OddsCell> odds;       // final odds (bet types 1..5)
};

struct Race {
  RaceSpec spec;
  Conditions cond;
  int start_before_change = 0;  // start time before a change (0: none)
  int n_registered = 0;
  int n_starters = 0;
  int n_finished = 0;
  int places_paid = 3;
  std::vector<Runner> runners;  // by horse number
  std::array<Pool, 9> pools;    // by bet type 1..8
  std::array<bool, 9> waku_refund{};
  std::array<bool, 9> dowaku_refund{};
  // Race figures.
  std::vector<int> laps;        // tenths per furlong, first to last
  int first3f = 0, first4f = 0, last3f = 0, last4f = 0;
  int mile_time = 0;            // steeplechase
  std::array<std::string, 4> corner_text;
  // Prizes as the card announced them (the results split dead heats).
  std::array<std::int64_t, 7> card_prizes{};
  std::array<std::int64_t, 5> card_fuka{};
  int record = 0;
  bool has_results = true;
  int going_change_slot = -1;   // minute of the day when a going change was announced
  // Public win chances on sale, kept for the intermediate odds.
  std::array<double, kMaxRunners + 1> q{};
};

struct Workout {
  Day date = 0;
  int hhmm = 0;
  int tresen = 0;     // 0 Miho, 1 Ritto
  int horse = -1;
  bool wood = false;
  int course = 0;     // woodchip course 0..4
  int mawari = 0;     // 0 right, 1 left
  // Cumulative times (haron[n]: the last n furlongs) and laps (lap[n]: the
  // n-th furlong from the finish), tenths; 0 not measured, -1 over range.
  std::array<int, 11> haron{};
  std::array<int, 11> lap{};
};

struct RaceDay {
  RaceDayPlan plan;
  std::vector<Race> races;        // all courses, by course then race number
  std::vector<Conditions> conds;  // per course of the plan
};

struct Options {
  std::uint64_t seed = 1;
  common::CivilDate from{2015, 1, 1};
  common::CivilDate to{2015, 12, 31};
  int burn_in_years = 2;
  // Race days (from the end of the span) that get race-day slices; -1: all.
  int realtime_days = 2;
};

class World;

// Receives the world as it happens, in date order.
class Sink {
 public:
  virtual ~Sink() = default;
  // A JRA race day once run (only days of the span come here).
  virtual void race_day(const World& world, const RaceDay& day) = 0;
  // Exchange races at local courses run on one day.
  virtual void local_races(const World& world, Day day, const std::vector<Race>& races) = 0;
  // The workouts of one day (delivered after the day).
  virtual void workouts(const World& world, Day day, const std::vector<Workout>& list) = 0;
};

class World {
 public:
  explicit World(const Options& options);
  // Runs the whole span, burn-in first; only the span reaches the sink.
  void run(Sink& sink);

  const Options& options() const { return options_; }
  const std::vector<Horse>& horses() const { return horses_; }
  const std::vector<Jockey>& jockeys() const { return jockeys_; }
  const std::vector<Trainer>& trainers() const { return trainers_; }
  const std::vector<Owner>& owners() const { return owners_; }
  // True for the race days that get race-day slices.
  bool realtime_day(Day day) const;
  // Figures of the run, for the program's closing line.
  std::int64_t races_run() const { return races_run_; }

 private:
  struct Impl;
  friend struct Impl;
  Options options_;
  std::vector<Horse> horses_;
  std::vector<Jockey> jockeys_;
  std::vector<Trainer> trainers_;
  std::vector<Owner> owners_;
  std::vector<Day> realtime_days_;
  std::int64_t races_run_ = 0;
};

// Pools, odds and payouts of a run race (pools.cpp).
void settle_pools(Race& race, Rng& rng, double sales_yen);
// The odds boards of bet types 1..5 (index 0 unused) from the votes counted
// at minute `now` of the race day (a negative minute: before the day, when
// no horse has been scratched after the sale): `votes[bt]` per combination
// and `live[bt]` for the combinations still on sale and counted (both empty
// for a pool not sold or not wanted, whose board stays empty); `totals`
// receives the counted votes per pool.
std::array<std::vector<OddsCell>, 6> odds_from_votes(const Race& race, int now,
                                                     const std::array<std::vector<std::int64_t>, 6>& votes,
                                                     const std::array<std::vector<bool>, 6>& live,
                                                     std::array<std::int64_t, 6>& totals);
// The odds boards of bet types 1..5 as announced `minutes` before the close,
// from a share of the final votes (pools.cpp).
std::array<std::vector<OddsCell>, 6> intermediate_odds(const Race& race, int minutes, std::uint64_t key,
                                                       std::array<std::int64_t, 6>& totals);
// Race-condition code of a class: 701 newcomer, 703 maiden, 005/010/016 the
// win classes, 999 open (sim.cpp).
const char* class_code(int cls);
// Payout rate of a bet type as numerator over 1000.
int payout_rate_per_mille(int bet_type);

}  // namespace trv::jvsim

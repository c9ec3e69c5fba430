/*
 * Builds the racing calendar for a range of dates from fixed yearly tables. Each year is expanded
 * whole: weekends are counted from the first January Saturday, the programme table says which
 * courses race on each, and running counters number the meetings and their days. The big-race
 * tables are then turned into dated races by weekday rules. Only after that is the result cut to
 * the requested range, with grade-one races kept only where their course is racing that day.
 * Nothing random is drawn, so the same dates give the same calendar.
 */
#include "tools/jvsim/schedule.hpp"

#include <algorithm>
#include <map>

namespace trv::jvsim {
namespace {

using common::CivilDate;

// One meeting of the yearly programme: a course racing on the weekends
// first..last (weekend 0 is the first Saturday on or after 4 January).
struct Meeting {
  // Row of the programme: 0, 1 or 2. Slots 0 and 1 cover weekends 0 to 50 without a gap, while
  // slot 2 has gaps (0, 19 to 21, 35 to 37) and also rests on holiday Mondays.
  int slot;
  int course;
  // Both ends are inclusive, so 0 to 3 is four weekends. A course must not appear in two meetings
  // on the same weekend, or build_calendar would add its grade-one race twice.
  int first;
  int last;
};

// East, west and local slots. Two or three courses race each weekend.
constexpr Meeting kProgramme[] = {
    {0, 6, 0, 3},   {0, 5, 4, 7},   {0, 6, 8, 11},  {0, 6, 12, 15}, {0, 5, 16, 19},
    {0, 5, 20, 23}, {0, 3, 24, 26}, {0, 4, 27, 30}, {0, 4, 31, 34}, {0, 6, 35, 38},
    {0, 5, 39, 42}, {0, 5, 43, 46}, {0, 6, 47, 50},
    {1, 8, 0, 3},   {1, 8, 4, 7},   {1, 9, 8, 11},  {1, 9, 12, 15}, {1, 8, 16, 19},
    {1, 9, 20, 25}, {1, 7, 26, 28}, {1, 10, 29, 32}, {1, 7, 33, 34}, {1, 9, 35, 38},
    {1, 8, 39, 42}, {1, 8, 43, 46}, {1, 9, 47, 50},
    {2, 7, 1, 4},   {2, 10, 5, 8},  {2, 7, 9, 12},  {2, 3, 13, 15}, {2, 4, 16, 18},
    {2, 2, 22, 25}, {2, 2, 26, 28}, {2, 1, 29, 31}, {2, 1, 32, 34}, {2, 4, 38, 41},
    {2, 3, 42, 45}, {2, 7, 46, 50},
};
// Must equal the highest last weekend in kProgramme, since build_year clamps later weekends to it.
constexpr int kLastProgrammeWeekend = 50;

Day day_of(int y, int m, int d) { return common::days_from_civil(CivilDate{y, m, d}); }
int weekday_of(Day d) { return common::weekday(common::civil_from_days(d)); }

// First day with the given weekday (0 Monday .. 6 Sunday) on or after y-m-d.
Day on_or_after(int y, int m, int d, int wd) {
  // Takes at most six steps, but wd must lie in 0..6: no day matches a negative value and the loop
  // would not end. rule_day therefore handles negative weekdays before calling this.
  Day x = day_of(y, m, d);
  while (weekday_of(x) != wd) ++x;
  return x;
}
// n counts from 1. For the third Monday of September 2025, the first is the 1st, and adding 14
// days gives the 15th.
Day nth_weekday(int y, int m, int n, int wd) { return on_or_after(y, m, 1, wd) + 7 * (n - 1); }

// Weekday numbers as common::weekday returns them, with Monday as 0.
constexpr int kSat = 5, kSun = 6, kMon = 0, kWed = 2;

// A race described by a yearly rule instead of a date. rule_day resolves the first three fields
// for a given year; fixed_of carries the rest over unchanged.
struct BigRule {
  int month, day, weekday;  // first such weekday on or after month/day (weekday < 0: that date)
  int course;
  Surface surface;
  int distance;
  char grade;
  int age_kind;
  bool fillies;
  const char* name;
  const char* name_en;
  int founded;
};

// The grade-one races of the JRA year.
constexpr BigRule kBig[] = {
    {2, 15, kSun, 5, Surface::Dirt, 1600, 'A', 14, false, "フェブラリーステークス", "February Stakes", 1984},
    {3, 24, kSun, 7, Surface::Turf, 1200, 'A', 14, false, "高松宮記念", "Takamatsunomiya Kinen", 1971},
    {3, 31, kSun, 9, Surface::Turf, 2000, 'A', 14, false, "大阪杯", "Osaka Hai", 1957},
    {4, 6, kSun, 9, Surface::Turf, 1600, 'A', 12, true, "桜花賞", "Oka Sho", 1939},
    {4, 12, kSat, 6, Surface::Jump, 4250, 'F', 19, false, "中山グランドジャンプ", "Nakayama Grand Jump", 1999},
    {4, 13, kSun, 6, Surface::Turf, 2000, 'A', 12, false, "皐月賞", "Satsuki Sho", 1939},
    {4, 27, kSun, 8, Surface::Turf, 3200, 'A', 14, false, "天皇賞（春）", "Tenno Sho (Spring)", 1938},
    {5, 4, kSun, 5, Surface::Turf, 1600, 'A', 12, false, "ＮＨＫマイルカップ", "NHK Mile Cup", 1996},
    {5, 11, kSun, 5, Surface::Turf, 1600, 'A', 14, true, "ヴィクトリアマイル", "Victoria Mile", 2006},
    {5, 18, kSun, 5, Surface::Turf, 2400, 'A', 12, true, "優駿牝馬", "Yushun Himba", 1938},
    {5, 25, kSun, 5, Surface::Turf, 2400, 'A', 12, false, "東京優駿", "Tokyo Yushun", 1932},
    {6, 1, kSun, 5, Surface::Turf, 1600, 'A', 13, false, "安田記念", "Yasuda Kinen", 1951},
    {6, 22, kSun, 9, Surface::Turf, 2200, 'A', 13, false, "宝塚記念", "Takarazuka Kinen", 1960},
    {9, 28, kSun, 6, Surface::Turf, 1200, 'A', 13, false, "スプリンターズステークス", "Sprinters Stakes", 1967},
    {10, 12, kSun, 8, Surface::Turf, 2000, 'A', 12, true, "秋華賞", "Shuka Sho", 1996},
    {10, 19, kSun, 8, Surface::Turf, 3000, 'A', 12, false, "菊花賞", "Kikuka Sho", 1938},
    {10, 26, kSun, 5, Surface::Turf, 2000, 'A', 13, false, "天皇賞（秋）", "Tenno Sho (Autumn)", 1938},
    {11, 9, kSun, 8, Surface::Turf, 2200, 'A', 13, true, "エリザベス女王杯", "Queen Elizabeth II Cup", 1976},
    {11, 16, kSun, 8, Surface::Turf, 1600, 'A', 13, false, "マイルチャンピオンシップ", "Mile Championship", 1984},
    {11, 23, kSun, 5, Surface::Turf, 2400, 'A', 13, false, "ジャパンカップ", "Japan Cup", 1981},
    {11, 30, kSun, 7, Surface::Dirt, 1800, 'A', 13, false, "チャンピオンズカップ", "Champions Cup", 2000},
    {12, 7, kSun, 9, Surface::Turf, 1600, 'A', 11, true, "阪神ジュベナイルフィリーズ", "Hanshin Juvenile Fillies", 1949},
    {12, 14, kSun, 9, Surface::Turf, 1600, 'A', 11, false, "朝日杯フューチュリティステークス", "Asahi Hai Futurity Stakes", 1949},
    {12, 20, kSat, 6, Surface::Jump, 4100, 'F', 18, false, "中山大障害", "Nakayama Daishogai", 1934},
    {12, 21, kSat, 6, Surface::Turf, 2000, 'A', 11, false, "ホープフルステークス", "Hopeful Stakes", 1984},
    {12, 21, kSun, 6, Surface::Turf, 2500, 'A', 13, false, "有馬記念", "Arima Kinen", 1956},
};

// Exchange races at local courses open to JRA horses.
constexpr BigRule kLocal[] = {
    {1, 24, kWed, 45, Surface::Dirt, 2100, 'A', 14, false, "川崎記念", "Kawasaki Kinen", 1951},
    {2, 26, kWed, 45, Surface::Dirt, 2100, 'B', 14, true, "エンプレス杯", "Empress Hai", 1955},
    {3, 12, kWed, 43, Surface::Dirt, 1800, 'B', 14, false, "ダイオライト記念", "Diolite Kinen", 1956},
    {5, 1, kWed, 50, Surface::Dirt, 1870, 'B', 12, false, "兵庫チャンピオンシップ", "Hyogo Championship", 1999},
    {5, 5, -1, 43, Surface::Dirt, 1600, 'A', 14, false, "かしわ記念", "Kashiwa Kinen", 1989},
    {6, 11, kWed, 45, Surface::Dirt, 2100, 'B', 12, true, "関東オークス", "Kanto Oaks", 1965},
    {6, 25, kWed, 44, Surface::Dirt, 2000, 'A', 14, false, "帝王賞", "Teio Sho", 1978},
    {7, 2, kWed, 45, Surface::Dirt, 1600, 'C', 13, true, "スパーキングレディーカップ", "Sparking Lady Cup", 1997},
    {7, 9, kWed, 44, Surface::Dirt, 2000, 'A', 12, false, "ジャパンダートダービー", "Japan Dirt Derby", 1999},
    {8, 10, kWed, 30, Surface::Dirt, 1800, 'B', 13, true, "ブリーダーズゴールドカップ", "Breeders Gold Cup", 1989},
    {8, 13, kWed, 35, Surface::Dirt, 1600, 'C', 13, false, "クラスターカップ", "Cluster Cup", 1996},
    {9, 24, kWed, 43, Surface::Dirt, 1800, 'B', 13, false, "日本テレビ盃", "Nippon TV Hai", 1954},
    {10, 1, kWed, 44, Surface::Dirt, 1200, 'B', 13, false, "東京盃", "Tokyo Hai", 1967},
    {10, 1, kWed, 46, Surface::Dirt, 2100, 'C', 13, false, "白山大賞典", "Hakusan Daishoten", 1981},
    {10, 8, kMon, 35, Surface::Dirt, 1600, 'A', 13, false, "マイルチャンピオンシップ南部杯", "Mile Championship Nambu Hai", 1988},
    {11, 3, -1, 44, Surface::Dirt, 2000, 'A', 13, false, "ＪＢＣクラシック", "JBC Classic", 2001},
    {11, 3, -1, 44, Surface::Dirt, 1200, 'A', 13, false, "ＪＢＣスプリント", "JBC Sprint", 2001},
    {11, 3, -1, 44, Surface::Dirt, 1800, 'A', 13, true, "ＪＢＣレディスクラシック", "JBC Ladies Classic", 2011},
    {11, 20, kWed, 42, Surface::Dirt, 2000, 'B', 13, false, "浦和記念", "Urawa Kinen", 1980},
    {12, 3, kWed, 48, Surface::Dirt, 2000, 'B', 13, false, "名古屋グランプリ", "Nagoya Grand Prix", 2001},
    {12, 17, kWed, 50, Surface::Dirt, 1400, 'C', 13, false, "兵庫ゴールドトロフィー", "Hyogo Gold Trophy", 2001},
    {12, 29, -1, 44, Surface::Dirt, 2000, 'A', 13, false, "東京大賞典", "Tokyo Daishoten", 1955},
};

Day rule_day(int year, const BigRule& r) {
  if (r.weekday < 0) return day_of(year, r.month, r.day);
  return on_or_after(year, r.month, r.day, r.weekday);
}

// The month, day and weekday of the rule are not copied, because d is already their resolved
// result.
FixedRace fixed_of(Day d, const BigRule& r) {
  FixedRace f;
  f.day = d;
  f.course = r.course;
  f.surface = r.surface;
  f.distance = r.distance;
  f.grade = r.grade;
  f.age_kind = r.age_kind;
  f.fillies = r.fillies;
  f.name = r.name;
  f.name_en = r.name_en;
  f.founded = r.founded;
  return f;
}

// Appends one whole year to cal, so calling it for ascending years keeps cal.days in date order.
void build_year(int year, Calendar& cal) {
  const Day first_sat = on_or_after(year, 1, 4, kSat);
  // No meeting day falls after 28 December. In 2024 that is a Saturday, so the last weekend has
  // one day and the Sunday is dropped.
  const Day last_day = day_of(year, 12, 28);
  const std::vector<Day> holidays = {nth_weekday(year, 1, 2, kMon), nth_weekday(year, 9, 3, kMon),
                                     nth_weekday(year, 10, 2, kMon)};
  // Kai numbers: meetings of a course in order of their first weekend.
  std::vector<int> kai(std::size(kProgramme), 0);
  {
    std::vector<int> order(std::size(kProgramme));
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    // The table is grouped by slot, so a course that appears in several slots is out of date order
    // there. Course 3 starts at weekends 24, 13 and 42 in table order, and these get kai 2, 1 and
    // 3.
    std::stable_sort(order.begin(), order.end(),
                     [](int a, int b) { return kProgramme[a].first < kProgramme[b].first; });
    std::map<int, int> count;
    for (int i : order) kai[i] = ++count[kProgramme[i].course];
  }
  // Counted per meeting, not per course, so the day number starts again at 1 with each new kai.
  std::vector<int> days_run(std::size(kProgramme), 0);
  for (int w = 0;; ++w) {
    const Day sat = first_sat + 7 * w;
    if (sat > last_day) break;
    // Some years have a weekend 51, which repeats the meetings of weekend 50 and continues their
    // day numbers. In 2025 it is 27 and 28 December, and the Hopeful Stakes on the 27th needs
    // course 6 to be racing then.
    const int pw = std::min(w, kLastProgrammeWeekend);
    std::vector<Day> race_days = {sat, sat + 1};
    // A holiday Monday extends the weekend before it, so it belongs to the same w and the same
    // meetings.
    if (std::find(holidays.begin(), holidays.end(), sat + 2) != holidays.end()) race_days.push_back(sat + 2);
    for (Day d : race_days) {
      if (d > last_day) break;
      RaceDayPlan plan;
      plan.day = d;
      plan.date = common::civil_from_days(d);
      plan.weekday = weekday_of(d);
      // Mondays enter race_days only through the holiday list, so the weekday alone is enough to
      // tell.
      plan.holiday = plan.weekday == kMon;
      for (std::size_t i = 0; i < std::size(kProgramme); ++i) {
        const Meeting& m = kProgramme[i];
        if (pw < m.first || pw > m.last) continue;
        // Skipped before the counter moves, so the local meeting's numbering has no hole.
        if (plan.holiday && m.slot == 2) continue;
        CourseDay cd;
        cd.course = m.course;
        cd.kai = kai[i];
        // In 2025 the first meeting of course 6 has days 1 and 2 on 4 and 5 January, then 3, 4 and
        // 5 on the 11th, 12th and holiday Monday the 13th.
        cd.nichime = ++days_run[i];
        cd.slot = m.slot;
        plan.courses.push_back(cd);
      }
      if (!plan.courses.empty()) cal.days.push_back(std::move(plan));
    }
  }
  for (const BigRule& r : kBig) cal.big.push_back(fixed_of(rule_day(year, r), r));
  for (const BigRule& r : kLocal) cal.local.push_back(fixed_of(rule_day(year, r), r));
}

}  // namespace

// Both ends are inclusive, and a range with from after to gives an empty calendar.
Calendar build_calendar(const CivilDate& from, const CivilDate& to) {
  Calendar all;
  // Whole years are needed even for a short range, because the day numbers count up from the start
  // of each meeting.
  for (int y = from.year; y <= to.year; ++y) build_year(y, all);
  const Day lo = common::days_from_civil(from), hi = common::days_from_civil(to);
  Calendar cut;
  // The plans are moved out, so all.days must not be read after this loop; the check below uses
  // cut.days.
  for (auto& d : all.days)
    if (d.day >= lo && d.day <= hi) cut.days.push_back(std::move(d));
  // A grade-one race stands only where its course races that day.
  for (const FixedRace& f : all.big) {
    // The kept races stay in table order, which is not always date order: in 2025 the Hopeful
    // Stakes (27 December) comes before the Arima Kinen (21 December).
    if (f.day < lo || f.day > hi) continue;
    for (const RaceDayPlan& d : cut.days) {
      if (d.day != f.day) continue;
      for (const CourseDay& c : d.courses)
        if (c.course == f.course) cut.big.push_back(f);
    }
  }
  // No course check here, as the local courses are not in kProgramme.
  for (const FixedRace& f : all.local)
    if (f.day >= lo && f.day <= hi) cut.local.push_back(f);
  // Table order can differ from date order: in 2026 the Hyogo Championship falls on 6 May, after
  // the Kashiwa Kinen on the 5th. The stable sort keeps races of the same day, such as the three
  // on 3 November, in table order.
  std::stable_sort(cut.local.begin(), cut.local.end(),
                   [](const FixedRace& a, const FixedRace& b) { return a.day < b.day; });
  return cut;
}

}  // namespace trv::jvsim

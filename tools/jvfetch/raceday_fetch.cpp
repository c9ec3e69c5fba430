/*
 * Turns the slice folders of one day into a single snapshot file and reports the run as a JSON
 * result. Run lists the slices announced by the simulated clock, then goes through the data kinds
 * one after another, decoding each file's records into Folded, where a later record takes the
 * place of an earlier one with the same key. The folded maps are then moved into a SnapshotContent
 * and written in one call. Success and the failures that run() detects leave through finish(),
 * which adds the elapsed time; exceptions from reading or decoding pass to the caller.
 */
#include "tools/jvfetch/raceday_fetch.hpp"

#include <signal.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "common/dates.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "jvlink/decoder.hpp"
#include "jvlink/loader.hpp"
#include "jvlink/raceday/snapshot.hpp"
#include "jvlink/sid.hpp"
#include "screens/home/fetch_result.hpp"
#include "tools/jvfetch/master_fetch.hpp"

namespace trv::jvfetch {

namespace {

namespace fs = std::filesystem;
namespace sq = common::sqlite;
using common::ordered_json;
using Clock = std::chrono::steady_clock;
using screens::home::RACEDAY_RESULT_KEYS;
using Values = std::vector<sq::Value>;

// The real-time data kinds, one step each, and the record types they carry.
struct Step {
  const char* dataspec;
  // The type is also the file's name in a slice folder (type plus UNIT_SUFFIX), and take() chooses
  // the decoder by it, so a type added here needs a branch there.
  std::vector<std::string> types;
};
const std::vector<Step> kSteps = {
    {"0B15", {"RA", "SE"}}, {"0B11", {"WH"}}, {"0B31", {"O1"}}, {"0B32", {"O2"}}, {"0B33", {"O3"}}};

// Bet types of each odds record type.
const std::map<std::string, std::vector<int>> kOddsBetTypes = {{"O1", {1, 2, 3}}, {"O2", {4}}, {"O3", {5}}};

// Pads to two digits (9 gives "09"), which slices_until needs: it compares times as text.
std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// One slice folder: its minute (HHMM) and path.
struct Slice {
  std::string hhmm;
  fs::path dir;
};

// The slices of `ymd` announced by `now`, in time order.
std::vector<Slice> slices_until(const fs::path& world, const std::string& ymd, const common::CivilTime& now) {
  std::vector<Slice> out;
  const fs::path day = world / "realtime" / ymd;
  std::error_code ec;
  // With the error code overload a day without a folder gives an empty list instead of an
  // exception.
  if (!fs::is_directory(day, ec)) return out;
  const std::string today = common::format_compact_date(now.date);
  const std::string now_hhmm = two(now.hour) + two(now.minute);
  for (const auto& e : fs::directory_iterator(day)) {
    const std::string name = e.path().filename().string();
    if (name.size() != 4 || !common::is_ascii_digits(name) || !e.is_directory()) continue;
    // Dates and minutes are digit strings of fixed width, so comparing them as text is comparing
    // them in time. At 09:05 on the target day "0905" is kept and "0910" is left out; for an
    // earlier day each slice counts, for a later day none.
    if (ymd > today || (ymd == today && name > now_hhmm)) continue;
    out.push_back({name, e.path()});
  }
  // A directory iterator gives its entries in no particular order, while the folding and
  // slices.back() both depend on time order.
  std::sort(out.begin(), out.end(), [](const Slice& a, const Slice& b) { return a.hhmm < b.hhmm; });
  return out;
}

// Gives the text form used in map keys; a value that is neither text nor an integer becomes an
// empty string.
std::string text_of(const sq::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return "";
}

// The latest state of the day, per key, as the slices are read in order.
struct Folded {
  std::map<std::string, Values> races;                                 // race id
  std::map<std::pair<std::string, std::int64_t>, Values> entries;      // race, horse number
  std::map<std::pair<std::string, std::int64_t>, Values> weights;      // race, horse number
  // The value is a whole board, which may be empty, not a single row.
  std::map<std::pair<std::string, int>, std::vector<Values>> odds;     // race, bet type
  std::int64_t replaced = 0;  // records a later one of the same key replaced

  template <class Map, class Key, class V>
  void put(Map& m, const Key& k, V&& v) {
    // The last put of a key wins, whatever the record's own time says, so the callers have to feed
    // records in slice order. For odds one put is one board: a second O1 record for the same race
    // adds 3 to replaced, one for each of its bet types.
    auto [it, added] = m.insert_or_assign(k, std::forward<V>(v));
    if (!added) ++replaced;
  }
};

class Run {
 public:
  Run(const RacedayArgs& args, const SimEnv& env, Output& out) : args_(args), env_(env), out_(out), started_(Clock::now()) {
    // The keys are all present as null from the start, so a run that fails early still reports the
    // same set of keys.
    for (const std::string_view k : RACEDAY_RESULT_KEYS) result_[std::string(k)] = nullptr;
    result_["ok"] = false;
    result_["identifier"] = "";
    result_["message"] = "";
    result_["mode"] = "raceday";
    result_["target_date"] = args.target_date;
    result_["out_path"] = args.out.string();
    result_["sid"] = args.sid;
    result_["argv"] = args.argv;
    result_["mutex"] = "none";  // nothing else holds JV-Link on this machine
    result_["reader"] = "simulated " + env.dir.string();
    ordered_json specs = ordered_json::array();
    for (const Step& s : kSteps) specs.push_back(s.dataspec);
    result_["dataspecs"] = specs;
  }

  int run() {
    out_.line("[fetch] reader=simulated " + env_.dir.string());
    // Returns without finish(), so neither a result line nor a run summary is written although the
    // exit code is 0.
    if (env_.faults.garbage) {
      print_garbage(out_);
      return 0;
    }
    if (!sim_installed(env_))
      return fail(FETCH_NO_JVLINK,
                  "JV-Link が見つかりません（模擬データ源 " + std::string(ENV_SIM_DIR) + " が未設定か空です）");
    if (env_.faults.usage_key)
      return fail(JV_KEY, "JV-Link が利用キーを確認できませんでした（JVRTOpen " + std::to_string(JV_KEY_RC) +
                              "）。JV-Link の設定画面で利用キーを確かめてください");
    const std::string ymd = jvlink::ymd_of(args_.target_date);
    const std::vector<Slice> slices = slices_until(env_.dir, ymd, env_.now);
    // Placed before the check for an empty day, so the fault also takes effect when nothing has
    // been announced yet.
    if (env_.faults.hang) hang_forever(out_);
    if (slices.empty())
      return fail(FETCH_NO_DATA, "当日情報はまだ発表されていません（" + args_.target_date + "、" +
                                     common::format_datetime(env_.now).substr(0, 16) + " 時点）");
    Folded folded;
    {
      // The block ends the heartbeat's lifetime before the snapshot is written and the result is
      // printed.
      Heartbeat beat(out_);
      const auto n = static_cast<std::int64_t>(kSteps.size());
      // Counts from 1 because i and n appear in the progress lines: i=1 n=5 is the first step, at
      // index 0.
      for (std::int64_t i = 1; i <= n; ++i) read_step(i, n, kSteps[static_cast<std::size_t>(i - 1)], slices, folded);
    }
    // The state is dated by the last slice, not by the clock: with slices 0905 and 1010 on
    // 20240601 it is 202406011010, even if the clock stands at 10:30. back() relies on the check
    // for empty slices above.
    const std::string asof = ymd + slices.back().hhmm;
    jvlink::SnapshotContent c;
    // The maps hand out their rows in key order, races by id and horses by number within a race.
    // The rows are moved, so folded holds no usable rows after these loops; only its replaced
    // count is read later.
    for (auto& [id, row] : folded.races) c.races.push_back(std::move(row));
    for (auto& [key, row] : folded.entries) c.entries.push_back(std::move(row));
    for (auto& [key, row] : folded.weights) c.weights.push_back(std::move(row));
    for (auto& [key, rows] : folded.odds)
      for (auto& row : rows) c.odds.push_back(std::move(row));
    const std::string fetched_local = common::format_datetime(env_.now);
    // Meta values are text, hence the conversions. The counts come from the filled vectors, so
    // n_odds is the number of odds rows, not of boards.
    c.meta = {{"target_date", args_.target_date},
              {"schema_version", std::string(jvlink::SNAPSHOT_SCHEMA_VERSION)},
              {"asof_time", asof},
              {"fetched_at_local", fetched_local},
              {"n_races", std::to_string(c.races.size())},
              {"n_entries", std::to_string(c.entries.size())},
              {"n_weights", std::to_string(c.weights.size())},
              {"n_odds", std::to_string(c.odds.size())},
              {"sid", args_.sid}};
    result_["fetched_at_local"] = fetched_local;
    result_["fetched_at_utc"] = utc_of(env_.now);
    result_["asof_time"] = asof;
    result_["n_races"] = c.races.size();
    result_["n_entries"] = c.entries.size();
    result_["n_weights"] = c.weights.size();
    result_["n_odds"] = c.odds.size();
    result_["folded"] = folded.replaced;
    // The counts are already in result_ here, so a failed write still reports what had been read.
    // Only common::Error becomes FETCH_WRITE_FAILED; other exceptions go on to the caller.
    try {
      jvlink::write_snapshot(args_.out, c);
    } catch (const common::Error& e) {
      return fail(FETCH_WRITE_FAILED, "当日情報を書き込めませんでした（" + std::string(e.kind()) + ": " +
                                          common::utf8_replace_invalid(e.what()) + "）");
    }
    result_["ok"] = true;
    result_["identifier"] = std::string(FETCH_DONE);
    result_["message"] = "当日情報を取得しました（" + std::to_string(c.races.size()) + "レース、" +
                         common::format_datetime(env_.now).substr(11, 5) + " 時点）";
    return finish(0);
  }

 private:
  // Collects the step's files first, so that the total is known before reading starts, then folds
  // them in. The files are ordered by slice and, within a slice, by the order of step.types; a
  // slice without a file of a type is passed over.
  void read_step(std::int64_t i, std::int64_t n, const Step& step, const std::vector<Slice>& slices, Folded& folded) {
    const std::string at = "i=" + std::to_string(i) + " n=" + std::to_string(n) + " dataspec=" + step.dataspec;
    std::vector<std::pair<std::string, fs::path>> files;  // record type, file
    for (const Slice& s : slices)
      for (const std::string& type : step.types) {
        const fs::path f = s.dir / (type + std::string(jvlink::UNIT_SUFFIX));
        std::error_code ec;
        if (fs::is_regular_file(f, ec)) files.emplace_back(type, f);
      }
    out_.line("[seq] " + at + " state=begin");
    out_.line("[open] " + at + " files=" + std::to_string(files.size()) + " download=0 lastfiletimestamp=" +
              (slices.empty() ? std::string("-") : slices.back().hhmm));
    std::int64_t rows = 0;
    std::size_t done = 0;
    for (const auto& [type, path] : files) {
      const std::string bytes = common::read_file(path, common::read_cap::delivery_unit);
      for (const std::string_view rb : jvlink::split_records(bytes, path.string()).records) {
        // Counted before the faults are checked and before the record is folded: with
        // crash_at_record=3 the process dies with two records folded. As the test is >=, a value
        // of 0 strikes at the first record.
        ++records_;
        if (env_.faults.crash_at_record && records_ >= *env_.faults.crash_at_record) ::raise(SIGKILL);
        if (env_.faults.hang_at_record && records_ >= *env_.faults.hang_at_record) hang_forever(out_);
        rows += take(type, rb, folded);
      }
      ++done;
      if (env_.faults.slow.count() > 0) std::this_thread::sleep_for(env_.faults.slow);
      // records= is the running total over the steps so far, while rows= in the closing line
      // counts this step alone.
      out_.line("[read] " + at + " files_done=" + std::to_string(done) + " files_total=" +
                std::to_string(files.size()) + " records=" + std::to_string(records_));
    }
    out_.line("[seq] " + at + " state=end rc=0 rows=" + std::to_string(rows));
  }

  // Folds one record in; answers the rows it gave.
  std::int64_t take(const std::string& type, std::string_view rb, Folded& f) {
    if (type == "RA") {
      const auto row = decoder_.decode_ra(rb);
      if (!row) return 0;
      Values v;
      // A Values row carries no column names, so its meaning rests on following the order of the
      // snapshot's column list.
      for (const std::string& c : jvlink::SNAPSHOT_RACE_COLUMNS) v.push_back(row->at(c));
      f.put(f.races, text_of(row->at("race_id")), std::move(v));
      return 1;
    }
    if (type == "SE") {
      const auto se = decoder_.decode_se(rb);
      if (!se) return 0;
      const auto umaban = jvlink::int_reading(se->entry.at("umaban"));
      // The horse number is part of the key, so an entry without a readable one cannot be stored.
      if (!umaban) return 0;
      Values v;
      for (const std::string& c : jvlink::SNAPSHOT_ENTRY_COLUMNS) v.push_back(se->entry.at(c));
      f.put(f.entries, std::pair(text_of(se->entry.at("race_id")), *umaban), std::move(v));
      return 1;
    }
    if (type == "WH") {
      const auto t = decoder_.decode_wh(rb);
      if (!t) return 0;
      std::int64_t n = 0;
      // One WH record holds several horses; each is folded under its own key, and one without a
      // readable number is skipped without losing the others.
      for (const jvlink::Row& row : t->at(jvlink::WEIGHTS_TABLE)) {
        const auto umaban = jvlink::int_reading(row.at("umaban"));
        if (!umaban) continue;
        f.put(f.weights, std::pair(text_of(row.at("race_id")), *umaban), row.values());
        ++n;
      }
      return n;
    }
    // Whatever is not RA, SE, WH, O1 or O2 is decoded as O3 here.
    const auto t = type == "O1" ? decoder_.decode_o1(rb) : type == "O2" ? decoder_.decode_o2(rb) : decoder_.decode_o3(rb);
    if (!t) return 0;
    const std::vector<jvlink::Row>* rows = t->find(jvlink::ODDS_TABLE);
    if (rows == nullptr) return 0;
    // A record is the whole board of its bet types at one announcement: it
    // replaces the earlier one of each, a bet type without rows included.
    std::map<int, std::vector<Values>> boards;
    std::string race_id;
    for (const jvlink::Row& row : *rows) {
      const auto bt = jvlink::int_reading(row.at("bet_type"));
      if (!bt) continue;
      race_id = text_of(row.at("race_id"));
      Values v;
      for (const std::string& c : jvlink::SNAPSHOT_ODDS_COLUMNS) v.push_back(row.at(c));
      boards[static_cast<int>(*bt)].push_back(std::move(v));
    }
    if (race_id.empty()) return 0;
    std::int64_t n = 0;
    // Goes by the type's fixed bet types, not by the boards found. If an O1 record has rows for 1
    // and 3 only, boards[2] is created empty and replaces the earlier board of bet type 2, so
    // withdrawn odds do not linger. The size is added before the board is moved away.
    for (const int bt : kOddsBetTypes.at(type)) {
      n += static_cast<std::int64_t>(boards[bt].size());
      f.put(f.odds, std::pair(race_id, bt), std::move(boards[bt]));
    }
    return n;
  }

  int fail(std::string_view identifier, const std::string& message) {
    result_["ok"] = false;
    result_["identifier"] = std::string(identifier);
    result_["message"] = message;
    return finish(1);
  }

  // The elapsed time is set first so that file and result line both carry it. The summary comes
  // before the result because its warning is a progress line, and the result has to be the last
  // line.
  int finish(int code) {
    result_["elapsed_sec"] = elapsed_sec(started_);
    write_summary();
    out_.result(result_);
    return code;
  }

  void write_summary() {
    if (args_.logdir.empty()) return;
    // A summary that cannot be written gives a warning and changes neither the result nor the exit
    // code.
    try {
      fs::create_directories(args_.logdir);
      common::atomic_write(args_.logdir / "raceday_fetch.json", common::indented_json(result_, 2, false) + "\n");
    } catch (const std::exception& e) {
      out_.line(std::string("[fetch] warning: the run summary was not written: ") + e.what());
    }
  }

  // The local time `t` in UTC, "YYYY-MM-DDTHH:MM:SS+00:00".
  static std::string utc_of(const common::CivilTime& t) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so June 2024 is 124 and 5.
    tm.tm_year = t.date.year - 1900;
    tm.tm_mon = t.date.month - 1;
    tm.tm_mday = t.date.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // A negative value lets mktime work out whether daylight saving applies. It reads the fields
    // in the process's time zone: at UTC+9, 09:05 on 2024-06-01 becomes 2024-06-01T00:05:00+00:00.
    tm.tm_isdst = -1;
    const common::CivilTime u = common::utc_time(static_cast<std::int64_t>(std::mktime(&tm)));
    std::string s = common::format_datetime(u);
    s[10] = 'T';
    return s + "+00:00";
  }

  // Held by reference: the arguments, environment and output have to outlive the Run.
  const RacedayArgs& args_;
  const SimEnv& env_;
  Output& out_;
  const Clock::time_point started_;
  const jvlink::Decoder decoder_;
  ordered_json result_ = ordered_json::object();
  // Records seen in the whole run; it is not reset between steps, so the record faults count
  // across them.
  std::int64_t records_ = 0;
};

}  // namespace

// Reads the command line as pairs of flag and value after the program name. A repeated flag keeps
// its last value, and a flag at the very end is refused for its missing value before its name is
// looked at.
RacedayArgs parse_raceday_args(const std::vector<std::string>& argv) {
  RacedayArgs a;
  a.argv = argv;
  a.sid = jvlink::DEFAULT_SID;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& flag = argv[i];
    if (i + 1 >= argv.size()) throw ArgsError(flag + " needs a value");
    const std::string& value = argv[++i];
    if (flag == "--date") {
      try {
        a.target_date = jvlink::iso_of(value);
      } catch (const common::ValueError& e) {
        throw ArgsError(std::string("--date: ") + e.what());
      }
    } else if (flag == "--out") {
      a.out = value;
    } else if (flag == "--sid") {
      a.sid = value;
    } else if (flag == "--logdir") {
      a.logdir = value;
    } else {
      throw ArgsError("unknown argument: '" + flag + "'");
    }
  }
  if (a.target_date.empty()) throw ArgsError("--date is required");
  if (a.out.empty()) throw ArgsError("--out is required");
  // Checked last, so a missing --date or --out is reported ahead of a bad sid; the default passes
  // through the same check.
  jvlink::validate_sid(a.sid);
  return a;
}

// Each call gets a new Run, since the result and the record count build up inside it.
int run_raceday_fetch(const RacedayArgs& args, const SimEnv& env, Output& out) { return Run(args, env, out).run(); }

// Serves the cases where no Run is there to report, with the same null-filled keys, so a reader of
// the result line meets one shape.
ordered_json raceday_refused_result(std::string_view identifier, const std::string& message,
                                    const std::vector<std::string>& argv) {
  ordered_json out = ordered_json::object();
  for (const std::string_view k : RACEDAY_RESULT_KEYS) out[std::string(k)] = nullptr;
  out["ok"] = false;
  out["identifier"] = std::string(identifier);
  out["message"] = message;
  out["mode"] = "raceday";
  out["argv"] = argv;
  return out;
}

}  // namespace trv::jvfetch

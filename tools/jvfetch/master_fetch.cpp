#include "tools/jvfetch/master_fetch.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "common/dates.hpp"
#include "common/files.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "jvlink/loader.hpp"
#include "jvlink/offsets.hpp"
#include "jvlink/schema.hpp"
#include "jvlink/sid.hpp"
#include "platform/threads.hpp"
#include "screens/home/fetch_result.hpp"
#include "screens/home/setup_plan.hpp"
#include "screens/shared/db_facts.hpp"
#include "tools/jvfetch/wal_checkpointer.hpp"

namespace trv::jvfetch {

namespace {

namespace fs = std::filesystem;
namespace sq = common::sqlite;
using common::json;
using common::ordered_json;
using Clock = std::chrono::steady_clock;

using screens::home::RESULT_KEYS;

// The size of the write-ahead log past which a load first waits for the
// checkpoints, so that the log starts over: about five years of race data.
constexpr std::int64_t kWalBound = std::int64_t{1} << 30;

// The most often a reading line is written.
constexpr std::chrono::milliseconds kReadLineEvery{500};

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

std::string iso_time(const common::CivilTime& t) {
  return common::format_iso_date(t.date) + "T" + two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
}

std::string value_or_dash(const std::string& s) { return s.empty() ? "-" : s; }

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

// A JSON object from a state file, or null when it is absent or unreadable
// (an unreadable file is started anew).
json read_state(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return nullptr;
  try {
    json v = common::parse_json(common::read_file(path, common::read_cap::small_document));
    return v.is_object() ? v : json(nullptr);
  } catch (const common::Error&) {
    return nullptr;
  }
}

void write_state(const fs::path& path, const json& value) {
  fs::create_directories(path.parent_path());
  common::atomic_write(path, common::indented_json(value, 2, true) + "\n");
}

// Rows per data table (of one data kind when `kind` is given), from an
// existing database (none when there is none).
std::map<std::string, std::int64_t> table_counts(const fs::path& db, const jvlink::TableSpecs& specs,
                                                 const std::string& kind = "") {
  std::map<std::string, std::int64_t> out;
  std::error_code ec;
  if (!fs::is_regular_file(db, ec)) return out;
  sq::Connection con(db, sq::OpenMode::ReadOnly);
  for (const jvlink::TableSpec& spec : specs.tables) {
    if (!kind.empty() && spec.dataspec != kind) continue;
    auto exists = con.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    exists.bind(1, spec.name);
    if (!exists.step()) continue;
    const auto n = sq::query_scalar(con, "SELECT COUNT(*) FROM " + sq::quote_identifier(spec.name));
    if (n)
      if (const auto* v = std::get_if<std::int64_t>(&*n)) out[spec.name] = *v;
  }
  return out;
}

// The counts of one run, over every load it made.
struct Totals {
  std::int64_t records = 0, kept = 0, skipped = 0, rows = 0, units = 0;
  std::map<std::string, std::int64_t> by_type, by_table;
  void add(const jvlink::LoadResult& r) {
    records += r.records;
    kept += r.records - r.records_skipped - r.records_without_rows;
    skipped += r.records_skipped;
    units += r.units;
    for (const auto& [k, v] : r.records_by_type) by_type[k] += v;
    for (const auto& [k, v] : r.rows_by_table) {
      by_table[k] += v;
      rows += v;
    }
  }
};

// A step failed: what the result says and the end line's code.
struct StepFailure {
  std::string identifier;
  std::string message;
  int rc = -1;
};

class Run {
 public:
  Run(const FetchArgs& args, const SimEnv& env, Output& out)
      : args_(args), env_(env), out_(out), started_(Clock::now()), offsets_(jvlink::load_offsets()),
        specs_(jvlink::build_table_specs(offsets_)) {
    for (const std::string_view k : RESULT_KEYS) result_[std::string(k)] = nullptr;
    result_["ok"] = false;
    result_["identifier"] = "";
    result_["message"] = "";
    result_["mode"] = args.mode;
    result_["db_path"] = args.db.string();
    result_["argv"] = args.argv;
    result_["dialog_cancelled"] = false;
    result_["build_db_rc"] = 0;
    state_path_ = screens::db_facts::master_state_path(args.db);
    ledger_paths_ = screens::db_facts::master_side_state_paths(args.db);
    result_["checkpoint_path"] = state_path_.string();
  }

  int run() {
    out_.line("[fetch] reader=simulated " + env_.dir.string());
    if (env_.faults.garbage) return garbage();
    if (!sim_installed(env_))
      return finish_failure({std::string(FETCH_NO_JVLINK),
                             "JV-Link が見つかりません（模擬データ源 " + std::string(ENV_SIM_DIR) + " が未設定か空です）", -1});
    // A stopped run's read-ahead files would stay beside the database for
    // good if only updates followed.
    jvlink::remove_load_ahead_leftovers(args_.db);
    before_ = table_counts(args_.db, specs_);
    watermark_ = read_state(state_path_);
    if (!watermark_.is_object()) watermark_ = json::object();
    const json before = marks();
    result_["checkpoint_before"] = before;
    std::optional<StepFailure> failed;
    {
      Heartbeat beat(out_);
      failed = args_.mode == "setup" ? setup() : diff();
      // The counts first: their readers must be done before the log is emptied.
      after_ = table_counts_safe();
      if (auto unsaved = finish_checkpoints(); unsaved && !failed) failed = unsaved;
    }
    result_["checkpoint_after"] = marks();
    result_["checkpoint_advanced"] = marks() != before;
    if (failed) return finish_failure(*failed);
    result_["ok"] = true;
    result_["identifier"] = std::string(FETCH_DONE);
    result_["message"] = totals_.units == 0 ? "新しいデータはありませんでした"
                                            : std::to_string(totals_.records) + "件のデータを取り込みました";
    return finish(0);
  }

 private:
  // --- the two modes ---------------------------------------------------------

  std::optional<StepFailure> setup() {
    const int years = args_.years.value_or(SETUP_DEFAULT_YEARS);
    const int option = args_.option.value_or(SETUP_DEFAULT_OPTION);
    const std::string fromtime = screens::home::setup_fromtime_of(years, env_.now.date);
    result_["years"] = years;
    result_["option"] = option;
    result_["fromtime"] = fromtime;
    if (option == screens::home::SETUP_RETRY_OPTION)
      out_.line("[fetch] data-source dialog: the simulated data service is the only source");
    json files = json::array();
    for (const fs::path& p : ledger_paths_) files.push_back(read_state(p));
    const std::array<json, 3> ledgers = screens::home::setup_chain_setups(files);
    const screens::home::SetupPlan plan = screens::home::setup_plan(ledgers, fromtime, args_.dataspec);
    for (const std::string& kind : plan.skipped) out_.line("[state] " + kind + " is built for " + fromtime + ": not run again");
    result_["dataspec"] = join(plan.run, ",");
    json state_paths = json::array();
    std::int64_t windows_done = 0, windows_total = 0;
    bool complete = true;
    const int first_year = std::stoi(fromtime.substr(0, 4));
    const int m = std::max(1, env_.now.date.year - first_year + 1);
    const auto n = static_cast<std::int64_t>(plan.run.size());
    // The window a kind's step starts at: a midway ledger of this period
    // continues where it stopped.
    std::vector<int> starts;
    for (const std::string& kind : plan.run) {
      const json& ledger = ledgers[kind_slot(kind)];
      int start = 0;
      if (screens::home::setup_midway(ledger, fromtime) && ledger["window_done"].is_number_integer())
        start = static_cast<int>(std::clamp<std::int64_t>(ledger["window_done"].get<std::int64_t>(), 0, m));
      starts.push_back(start);
    }
    const auto window_options = [&](const std::string& kind, int first, int last) {
      jvlink::LoadOptions o;
      o.after = std::to_string(first_year + first - 1) + "1231235959";
      o.until = std::min(std::to_string(first_year + last) + "1231235959", env_.now_stamp);
      o.kinds = {kind};
      o.checkpoint = false;
      return o;
    };
    // Every step is read ahead: the windows of the first one by one, each
    // the next while one goes in; a later step that starts from its first
    // window all at once while the earlier steps load, to go in with one
    // transaction when its turn comes.
    const auto together = [&](std::size_t s) { return s > 0 && starts[s] == 0; };
    std::vector<std::unique_ptr<jvlink::LoadAhead>> ahead(plan.run.size());
    if (!env_.faults.usage_key && !env_.faults.hang) {
      fs::create_directories(db_folder());
      for (std::size_t s = 0; s < plan.run.size(); ++s) {
        std::vector<jvlink::LoadOptions> windows;
        if (together(s)) windows.push_back(window_options(plan.run[s], 0, m - 1));
        else
          for (int k = starts[s]; k < m; ++k) windows.push_back(window_options(plan.run[s], k, k));
        if (!windows.empty())
          ahead[s] = std::make_unique<jvlink::LoadAhead>(args_.db, env_.dir, windows, offsets_, s == 0);
      }
    }
    for (std::int64_t i = 1; i <= n; ++i) {
      const std::string& kind = plan.run[static_cast<std::size_t>(i - 1)];
      const std::size_t slot = kind_slot(kind);
      state_paths.push_back(ledger_paths_[slot].string());
      const json& ledger = ledgers[slot];
      const int start = starts[static_cast<std::size_t>(i - 1)];
      if (start > 0) out_.line("[state] " + kind + " continues at window " + std::to_string(start + 1) + "/" + std::to_string(m));
      json setup = {{"complete", false}, {"fromtime", fromtime}, {"option", option}, {"window_done", start},
                    {"window_total", m},  {"last_file", start > 0 ? ledger.value("last_file", json("")) : json("")}};
      write_ledger(slot, setup);
      seq(i, n, kind, "begin", "window=" + std::to_string(start + 1) + "/" + std::to_string(m));
      std::int64_t kind_rows = 0, kind_records = 0;
      std::string last_stamp;
      const std::size_t s = static_cast<std::size_t>(i - 1);
      const int per_load = together(s) ? m : 1;
      for (int k = start; k < m; k += per_load) {
        const int last = k + per_load - 1;
        std::vector<std::pair<Window, jvlink::LoadOptions>> opened;
        for (int j = k; j <= last; ++j) opened.emplace_back(Window{i, n, kind, j + 1, m}, window_options(kind, j, j));
        auto loaded = load_windows(opened, option, ahead[s].get());
        if (!loaded) {
          windows_done += k;
          windows_total += m;
          result_["windows_done"] = windows_done;
          result_["windows_total"] = windows_total;
          result_["state_path"] = state_paths;
          result_["setup_complete"] = false;
          return failure_;
        }
        kind_rows += loaded->rows;
        kind_records += loaded->records;
        if (!loaded->last_stamp.empty()) last_stamp = loaded->last_stamp;
        setup["window_done"] = last + 1;
        if (!loaded->last_stamp.empty()) setup["last_file"] = loaded->last_stamp + std::string(jvlink::UNIT_SUFFIX);
        if (last + 1 == m) setup["complete"] = true;
        write_ledger(slot, setup);
      }
      seq(i, n, kind, "finalize");
      // A finished step is this kind's last fetch, as an update's is: the
      // home screen's last-fetch cell tells its time and records.
      if (!last_stamp.empty()) advance_mark(kind, last_stamp, setup["complete"] == true, kind_records);
      count_after(kind);
      seq(i, n, kind, "end", "rc=0 rows=" + std::to_string(kind_rows));
      windows_done += m;
      windows_total += m;
      complete = complete && setup["complete"] == true;
    }
    result_["state_path"] = state_paths;
    result_["windows_done"] = windows_done;
    result_["windows_total"] = windows_total;
    result_["setup_complete"] = complete;
    return std::nullopt;
  }

  std::optional<StepFailure> diff() {
    result_["dataspec"] = join(args_.dataspec, ",");
    if (args_.option) result_["option"] = *args_.option;
    const auto n = static_cast<std::int64_t>(args_.dataspec.size());
    for (std::int64_t i = 1; i <= n; ++i) {
      const std::string& kind = args_.dataspec[static_cast<std::size_t>(i - 1)];
      jvlink::LoadOptions o;
      o.after = mark_of(kind);
      o.until = env_.now_stamp;
      o.kinds = {kind};
      seq(i, n, kind, "begin");
      o.checkpoint = false;
      auto loaded = load_windows({{Window{i, n, kind, 0, 0}, o}}, args_.option.value_or(1), nullptr);
      if (!loaded) return failure_;
      seq(i, n, kind, "finalize");
      advance_mark(kind, loaded->last_stamp.empty() ? o.after : loaded->last_stamp, true, loaded->records);
      count_after(kind);
      seq(i, n, kind, "end", "rc=0 rows=" + std::to_string(loaded->rows));
    }
    return std::nullopt;
  }

  // --- one load ----------------------------------------------------------------

  struct Window {
    std::int64_t i, n;
    std::string kind;
    int k, m;  // 0 of 0: not split into windows
    std::string text() const { return m > 0 ? " window=" + std::to_string(k) + "/" + std::to_string(m) : ""; }
  };
  struct Loaded {
    std::int64_t records = 0, rows = 0;
    std::string last_stamp;
  };

  std::string step(const Window& w) const {
    return "i=" + std::to_string(w.i) + " n=" + std::to_string(w.n) + " dataspec=" + w.kind;
  }

  // Loads the units of `windows` (each with the options that select its
  // units): one window by load_source, or all of them with one transaction
  // from `ahead`, which read them ahead. None (with failure_ set) when it
  // failed.
  std::optional<Loaded> load_windows(const std::vector<std::pair<Window, jvlink::LoadOptions>>& windows, int option,
                                     jvlink::LoadAhead* ahead) {
    // The data request of each window, and the faults that answer it.
    std::vector<std::string> window_end;  // the last stamp of each window
    std::size_t files = 0;
    const std::size_t first_entry = windows_.size();
    // The units of all the windows, listed once; each window's are those
    // up to its bound.
    jvlink::LoadOptions all = windows.front().second;
    all.until = windows.back().second.until;
    const std::vector<jvlink::StoredUnit> listed = jvlink::list_stored_units(env_.dir, all);
    auto next = listed.begin();
    for (const auto& [w, one] : windows) {
      const auto end = std::find_if(next, listed.end(), [&](const auto& u) {
        return !one.until.empty() && u.stamp > one.until;
      });
      const std::vector<jvlink::StoredUnit> units(next, end);
      next = end;
      const std::string last = units.empty() ? "" : units.back().stamp;
      out_.line("[open] " + step(w) + " files=" + std::to_string(units.size()) + " download=" +
                std::to_string(units.size()) + " lastfiletimestamp=" + value_or_dash(last) +
                " option=" + std::to_string(option) + w.text());
      if (result_["open_rc"].is_null()) result_["open_rc"] = 0;
      if (env_.faults.usage_key) {
        result_["open_rc"] = JV_KEY_RC;
        out_.line("[seq] " + step(w) + " state=end rc=" + std::to_string(JV_KEY_RC));
        failure_ = StepFailure{std::string(JV_KEY),
                               "JV-Link が利用キーを確認できませんでした（JVOpen " + std::to_string(JV_KEY_RC) +
                                   "）。JV-Link の設定画面で利用キーを確かめてください",
                               JV_KEY_RC};
        return std::nullopt;
      }
      if (env_.faults.hang) hang_forever(out_);
      ordered_json entry = {{"dataspec", w.kind}, {"from", one.after}, {"to", one.until}, {"units", units.size()}};
      if (w.m > 0) entry["window"] = std::to_string(w.k) + "/" + std::to_string(w.m);
      entry["records"] = 0;
      entry["rows"] = 0;
      windows_.push_back(std::move(entry));
      window_end.push_back(one.until);
      files += units.size();
    }
    const Window& w = windows.back().first;
    jvlink::LoadOptions o = windows.front().second;
    Loaded loaded;
    // A window read ahead is taken even without units, so that the next one
    // is next.
    if (files == 0 && ahead) ahead->apply();
    if (files > 0) {
      auto last_line = Clock::now() - kReadLineEvery;
      const std::int64_t base = run_records_;
      std::size_t at = 0;  // the window of the unit
      std::int64_t before = 0;
      const auto progress = [&](const jvlink::StoredUnit& unit, std::size_t done, std::size_t total,
                                std::int64_t records) {
        while (at + 1 < window_end.size() && unit.stamp > window_end[at]) ++at;
        windows_[first_entry + at]["records"] = windows_[first_entry + at]["records"].get<std::int64_t>() +
                                                (records - before);
        before = records;
        run_records_ = base + records;
        if (env_.faults.slow.count() > 0) std::this_thread::sleep_for(env_.faults.slow);
        if (env_.faults.crash_at_record && run_records_ >= *env_.faults.crash_at_record) {
          settle_checkpoints();
          ::raise(SIGKILL);
        }
        if (env_.faults.hang_at_record && run_records_ >= *env_.faults.hang_at_record) {
          settle_checkpoints();
          hang_forever(out_);
        }
        if (done == total || Clock::now() - last_line >= kReadLineEvery || env_.faults.slow.count() > 0) {
          last_line = Clock::now();
          out_.line("[read] " + step(w) + " files_done=" + std::to_string(done) + " files_total=" +
                    std::to_string(total) + " records=" + std::to_string(totals_.kept + records));
        }
      };
      ensure_wal();
      bound_wal();
      try {
        jvlink::LoadResult r;
        if (ahead) {
          r = ahead->apply(progress);
        } else {
          o.progress = progress;
          r = jvlink::load_source(args_.db, env_.dir, o, offsets_);
        }
        totals_.add(r);
        loaded.records = r.records;
        for (const auto& [t, v] : r.rows_by_table) loaded.rows += v;
        loaded.last_stamp = r.last_stamp;
        for (const auto& c : r.cut_records)
          out_.line("[fetch] warning: " + c.unit + ", record " + std::to_string(c.record) + " is cut short");
      } catch (const common::Error& e) {
        run_records_ = base;
        out_.line("[seq] " + step(w) + " state=end rc=-1");
        failure_ = StepFailure{std::string(FETCH_LOAD_FAILED),
                               "データベースへの取り込みに失敗しました（" + std::string(e.kind()) + ": " +
                                   common::utf8_replace_invalid(e.what()) + "）",
                               -1};
        result_["partial_write_possible"] = true;
        return std::nullopt;
      }
      out_.line("[prog] " + step(w) + " batches=1 rows=" + std::to_string(loaded.rows) + w.text());
    }
    // Rows are counted per load: windows that went in together share theirs.
    if (windows.size() == 1) windows_.back()["rows"] = loaded.rows;
    else
      for (std::size_t e = first_entry; e < windows_.size(); ++e) windows_[e]["rows"] = nullptr;
    return loaded;
  }

  // The database in write-ahead-log mode before the first write: readers that
  // open it immutable see the last checkpoint, never a write in progress.
  // The checkpoints run on a thread of their own while the next window
  // loads, and the state files that say a window is in follow them.
  void ensure_wal() {
    if (checkpointer_) return;
    fs::create_directories(db_folder());
    sq::Connection con(args_.db, sq::OpenMode::ReadWriteCreate);
    con.exec("PRAGMA journal_mode=WAL");
    con.close();
    checkpointer_ = std::make_unique<WalCheckpointer>(args_.db);
  }

  fs::path db_folder() const { return args_.db.parent_path().empty() ? fs::path(".") : args_.db.parent_path(); }

  // The write-ahead log starts over only when a write begins after every
  // frame of it is in the database file, which the checkpoints running
  // beside the loads never let happen: past a bound, a load waits for them.
  void bound_wal() {
    if (checkpointer_ && checkpointer_->log_bytes() > kWalBound) settle_checkpoints();
  }

  // A fault fires once the checkpoints under way are done, so that where it
  // falls decides what the state files say.
  void settle_checkpoints() {
    if (!checkpointer_) return;
    try {
      checkpointer_->settle();
    } catch (const common::Error&) {
    }
  }

  // Waits for the last checkpoints and leaves the write-ahead log empty; the
  // failure of a run whose last windows are not in the database file.
  std::optional<StepFailure> finish_checkpoints() {
    if (!checkpointer_) return std::nullopt;
    try {
      checkpointer_->finish();
      return std::nullopt;
    } catch (const common::Error& e) {
      result_["partial_write_possible"] = true;
      return StepFailure{std::string(FETCH_LOAD_FAILED),
                         "データベースへの書き出しに失敗しました（" + std::string(e.kind()) + ": " +
                             common::utf8_replace_invalid(e.what()) + "）",
                         -1};
    }
  }

  // Writes a state file once what is committed so far is in the database file.
  void write_state_after_checkpoint(const fs::path& path, const json& value) {
    if (!checkpointer_) return write_state(path, value);
    checkpointer_->after_checkpoint([path, value] { write_state(path, value); });
  }

  // --- state files -------------------------------------------------------------

  static std::size_t kind_slot(const std::string& kind) {
    for (std::size_t i = 0; i < screens::home::SETUP_KINDS.size(); ++i)
      if (screens::home::SETUP_KINDS[i] == kind) return i;
    return 0;
  }

  void write_ledger(std::size_t slot, const json& setup) {
    write_state_after_checkpoint(ledger_paths_[slot], json{{"setup", setup}});
  }

  std::string mark_of(const std::string& kind) const {
    const json& e = watermark_.value("JV:" + kind, json(nullptr));
    if (e.is_object() && e.contains("last_ts") && e["last_ts"].is_string()) {
      const std::string ts = e["last_ts"].get<std::string>();
      if (ts.size() == 14 && common::is_ascii_digits(ts)) return ts;
    }
    return "";
  }

  json marks() const {
    json m = json::object();
    for (const std::string& kind : args_.dataspec) m[kind] = mark_of(kind).empty() ? json(nullptr) : json(mark_of(kind));
    return m;
  }

  // Moves a kind's watermark (never back). A differential fetch also notes
  // when it succeeded and how many records it took.
  void advance_mark(const std::string& kind, const std::string& stamp, bool fetched, std::int64_t records) {
    json entry = watermark_.value("JV:" + kind, json::object());
    if (!entry.is_object()) entry = json::object();
    const std::string old = mark_of(kind);
    if (!stamp.empty() && stamp > old) entry["last_ts"] = stamp;
    if (fetched) {
      entry["updated"] = iso_time(env_.now);
      entry["records"] = records;
    }
    watermark_["JV:" + kind] = entry;
    write_state_after_checkpoint(state_path_, watermark_);
  }

  // --- output ------------------------------------------------------------------

  void seq(std::int64_t i, std::int64_t n, const std::string& kind, const std::string& state, const std::string& more = "") {
    out_.line("[seq] i=" + std::to_string(i) + " n=" + std::to_string(n) + " dataspec=" + kind + " state=" + state +
              (more.empty() ? "" : " " + more));
  }

  int garbage() {
    print_garbage(out_);
    return 0;
  }

  int finish_failure(const StepFailure& f) {
    result_["ok"] = false;
    result_["identifier"] = f.identifier;
    result_["message"] = f.message;
    if (result_["open_rc"].is_null() && f.rc != -1) result_["open_rc"] = f.rc;
    return finish(1);
  }

  int finish(int code) {
    const auto after = after_ ? *after_ : table_counts_safe();
    const auto count = [](const std::map<std::string, std::int64_t>& m, const std::string& t) {
      const auto it = m.find(t);
      return it == m.end() ? std::int64_t{0} : it->second;
    };
    ordered_json by_table = ordered_json::object();
    for (const auto& [table, written] : totals_.by_table) {
      const std::int64_t added = std::max<std::int64_t>(0, count(after, table) - count(before_, table));
      // Rows written over a key already there, or more than once: whether
      // they changed anything is not counted.
      by_table[table] = {{"added", added}, {"changed", std::max<std::int64_t>(0, written - added)}, {"same", nullptr}};
    }
    ordered_json counts = ordered_json::object();
    for (const auto& [type, n] : totals_.by_type) counts[type] = n;
    result_["records_read"] = totals_.records;
    result_["records_kept"] = totals_.kept;
    result_["record_counts"] = counts;
    result_["rows_written"] = totals_.rows;
    result_["rows_touched"] = totals_.rows;
    result_["rows_by_table"] = by_table;
    result_["kubun_skipped"] = totals_.skipped;
    result_["no_data"] = totals_.units == 0;
    result_["kept_zero"] = totals_.kept == 0;
    result_["windows"] = windows_;
    if (result_["partial_write_possible"].is_null()) result_["partial_write_possible"] = false;
    if (result_["checkpoint_note"].is_null())
      result_["checkpoint_note"] = result_["ok"] == true ? "" : "水位は成功した種類だけ進みます";
    result_["elapsed_sec"] = elapsed_sec(started_);
    write_summary();
    out_.result(result_);
    return code;
  }

  // The tables of a kind change in its own step only: once it has ended
  // they are counted on a thread of their own while the next steps load.
  void count_after(const std::string& kind) {
    counted_.emplace_back(kind, std::async(std::launch::async, [db = args_.db, &specs = specs_, kind] {
                            return table_counts(db, specs, kind);
                          }));
  }

  std::map<std::string, std::int64_t> table_counts_safe() {
    std::map<std::string, std::int64_t> out;
    std::set<std::string> done;
    for (auto& [kind, counts] : counted_) {
      try {
        out.merge(counts.get());
        done.insert(kind);
      } catch (const common::Error&) {
      }
    }
    try {
      for (const jvlink::TableSpec& spec : specs_.tables)
        if (done.count(spec.dataspec) == 0) {
          out.merge(table_counts(args_.db, specs_, spec.dataspec));
          done.insert(spec.dataspec);
        }
    } catch (const common::Error&) {
    }
    return out;
  }

  void write_summary() {
    if (args_.logdir.empty()) return;
    try {
      fs::create_directories(args_.logdir);
      const fs::path path = args_.logdir / ("master_fetch_" + args_.mode + ".json");
      result_["summary_path"] = path.string();
      common::atomic_write(path, common::indented_json(result_, 2, false) + "\n");
    } catch (const std::exception& e) {
      result_["summary_path"] = nullptr;
      out_.line(std::string("[fetch] warning: the run summary was not written: ") + e.what());
    }
  }

  const FetchArgs& args_;
  const SimEnv& env_;
  Output& out_;
  const Clock::time_point started_;
  const ordered_json offsets_;
  const jvlink::TableSpecs specs_;
  ordered_json result_ = ordered_json::object();
  fs::path state_path_;
  std::array<fs::path, 3> ledger_paths_;
  json watermark_ = json::object();
  std::map<std::string, std::int64_t> before_;
  std::optional<std::map<std::string, std::int64_t>> after_;
  Totals totals_;
  std::int64_t run_records_ = 0;
  ordered_json windows_ = ordered_json::array();
  StepFailure failure_;
  std::unique_ptr<WalCheckpointer> checkpointer_;
  std::vector<std::pair<std::string, std::future<std::map<std::string, std::int64_t>>>> counted_;
};

std::optional<int> small_int(const std::string& text) {
  if (!common::is_ascii_digits(text) || text.size() > 6) return std::nullopt;
  return std::stoi(text);
}

}  // namespace

FetchArgs parse_fetch_args(const std::vector<std::string>& argv) {
  FetchArgs a;
  a.argv = argv;
  a.sid = jvlink::DEFAULT_SID;
  bool dataspec_given = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& flag = argv[i];
    if (i + 1 >= argv.size()) throw ArgsError(flag + " needs a value");
    const std::string& value = argv[++i];
    if (flag == "--mode") {
      a.mode = value;
    } else if (flag == "--db") {
      a.db = value;
    } else if (flag == "--sid") {
      a.sid = value;
    } else if (flag == "--logdir") {
      a.logdir = value;
    } else if (flag == "--years" || flag == "--option") {
      const auto n = small_int(value);
      if (!n) throw ArgsError(flag + " needs a whole number: '" + value + "'");
      (flag == "--years" ? a.years : a.option) = *n;
    } else if (flag == "--dataspec") {
      dataspec_given = true;
      std::size_t start = 0;
      while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const std::string kind = value.substr(start, comma - start);
        start = comma + 1;
        if (std::find(screens::home::SETUP_KINDS.begin(), screens::home::SETUP_KINDS.end(), kind) ==
            screens::home::SETUP_KINDS.end())
          throw ArgsError("--dataspec names an unknown data kind: '" + kind + "' (RACE, SLOP, WOOD)");
        if (std::find(a.dataspec.begin(), a.dataspec.end(), kind) != a.dataspec.end())
          throw ArgsError("--dataspec names " + kind + " twice");
        a.dataspec.push_back(kind);
      }
    } else {
      throw ArgsError("unknown argument: '" + flag + "'");
    }
  }
  if (a.mode != "setup" && a.mode != "diff") throw ArgsError("--mode must be setup or diff");
  if (a.db.empty()) throw ArgsError("--db is required");
  if (a.mode == "diff" && a.years) throw ArgsError("--years is for setup only");
  if (a.years && (*a.years < 1 || *a.years > 100)) throw ArgsError("--years must be 1 to 100");
  if (a.option && (*a.option < 1 || *a.option > 4)) throw ArgsError("--option must be 1 to 4");
  if (!dataspec_given)
    for (const auto k : screens::home::SETUP_KINDS) a.dataspec.emplace_back(k);
  jvlink::validate_sid(a.sid);
  return a;
}

int run_master_fetch(const FetchArgs& args, const SimEnv& env, Output& out) { return Run(args, env, out).run(); }

ordered_json refused_result(std::string_view identifier, const std::string& message, const std::vector<std::string>& argv) {
  ordered_json out = ordered_json::object();
  for (const std::string_view k : RESULT_KEYS) out[std::string(k)] = nullptr;
  out["ok"] = false;
  out["identifier"] = std::string(identifier);
  out["message"] = message;
  out["argv"] = argv;
  return out;
}

}  // namespace trv::jvfetch

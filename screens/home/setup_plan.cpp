/*
 * Reads the initial build's ledgers out of parsed JSON and turns them into a run plan, button
 * confirmations and the unfinished-build line. setup_records or setup_chain_setups first brings
 * the ledgers into three fixed slots (RACE, SLOP, WOOD), and kind_index gives a kind's slot.
 * setup_done and setup_midway then judge a slot against a from-time text, setup_plan splits the
 * kinds by setup_done, and setup_confirmations and setup_unfinished put the judgements into words.
 * Absent or wrongly typed ledger fields read as null, so a damaged ledger counts as not done
 * instead of throwing. Nothing is kept between calls.
 */
#include "screens/home/setup_plan.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "screens/home/home_dates.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::home {

namespace {

// The position in SETUP_KINDS is also the slot in the three-ledger arrays, so both must keep the
// same order; -1 means an unknown kind and must not be used as an index.
int kind_index(std::string_view kind) {
  for (std::size_t i = 0; i < SETUP_KINDS.size(); ++i)
    if (SETUP_KINDS[i] == kind) return static_cast<int>(i);
  return -1;
}

// An empty object counts as no ledger, just like null.
bool is_record(const common::json& v) { return v.is_object() && !v.empty(); }
bool is_plain_int(const common::json& v) { return v.is_number_integer(); }

// An integer as int() would read it: an integer, or decimal text.
std::optional<std::int64_t> int_of(const common::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    const std::string t = common::strip(v.get<std::string>());
    std::string_view d = t;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
    // At most 18 digits are let through, since every such number fits in 64 bits and std::stoll
    // below cannot overflow.
    if (!common::is_ascii_digits(d) || d.size() > 18) return std::nullopt;
    // Parses the text with its sign, not the digits alone: "-4" gives -4 and "+4" gives 4.
    return std::stoll(t);
  }
  return std::nullopt;
}

// Gives a reference to one shared null for a missing key or a non-object, so lookups can be nested
// without checks in between. Otherwise the reference points into `record`, which must outlive it.
const common::json& field(const common::json& record, const char* key) {
  static const common::json none;
  if (!record.is_object()) return none;
  const auto it = record.find(key);
  return it == record.end() ? none : *it;
}

// Compares as text only: a from-time stored as a JSON number never matches.
bool fromtime_is(const common::json& setup, std::string_view fromtime) {
  const common::json& f = field(setup, "fromtime");
  return f.is_string() && f.get<std::string>() == fromtime;
}

std::string period_without_mark(std::string_view label) {
  std::string out(label);
  const std::string_view mark = wording::HOME_SETUP_PERIOD_RECOMMENDED_MARK;
  if (const auto at = out.find(mark); at != std::string::npos) out.erase(at, mark.size());
  return out;
}

}  // namespace

std::vector<std::string> setup_kind_dataspecs(std::string_view key) {
  if (key == "race") return {std::string(RACE)};
  if (key == "training") return {std::string(SLOP), std::string(WOOD)};
  if (key == "all") return {std::string(RACE), std::string(SLOP), std::string(WOOD)};
  throw common::KeyError("unknown set-up kind: " + common::literal_text(key));
}

int setup_period_years(std::string_view label) {
  std::string choices;
  for (const auto& c : wording::HOME_SETUP_PERIOD_CHOICES) {
    if (c.label == label) return c.years;
    // Collects the labels passed over; when no label matches, the list holds every choice for the
    // error text.
    choices += (choices.empty() ? "" : ", ") + common::literal_text(c.label);
  }
  throw common::ValueError(std::string(PERIOD_UNKNOWN) + ": 未知の取り込み範囲 " + common::literal_text(label) +
                           "（候補=[" + choices + "]）");
}

std::string setup_fromtime_of(std::int64_t years, std::optional<common::CivilDate> today) {
  const common::CivilDate day = today ? *today : common::local_now().date;
  // Only the year of the date counts: in 2025 a period of 10 years gives "20150101000000", and in
  // 2026 the same choice gives "20160101000000". A ledger finished for the first is then not done
  // for the second.
  const std::int64_t year = std::max<std::int64_t>(1900, day.year - years);
  std::string y = std::to_string(year);
  if (y.size() < 4) y.insert(0, 4 - y.size(), '0');
  return y + "0101000000";
}

std::array<common::json, 3> setup_records(const common::json& setups) {
  std::array<common::json, 3> out{nullptr, nullptr, nullptr};
  if (setups.is_array()) {
    // An entry that is no record leaves its own slot null and does not shift the later ones,
    // because the position is what names the kind.
    for (std::size_t i = 0; i < 3 && i < setups.size(); ++i)
      if (is_record(setups[i])) out[i] = setups[i];
  } else if (is_record(setups)) {
    out[0] = setups;
  }
  return out;
}

std::array<common::json, 3> setup_chain_setups(const common::json& side_states) {
  std::array<common::json, 3> files{nullptr, nullptr, nullptr};
  if (side_states.is_array()) {
    for (std::size_t i = 0; i < 3 && i < side_states.size(); ++i) files[i] = side_states[i];
  } else if (side_states.is_object()) {
    files[0] = side_states;
  }
  // Second pass: the slots so far hold whole ledger files, and only their non-empty `setup`
  // records are passed on.
  std::array<common::json, 3> out{nullptr, nullptr, nullptr};
  for (std::size_t i = 0; i < 3; ++i) {
    const common::json& s = field(files[i], "setup");
    if (is_record(s)) out[i] = s;
  }
  return out;
}

bool setup_done(const common::json& setup, std::string_view fromtime) {
  // `complete` must be the JSON value true; 1 or "true" does not count.
  return setup.is_object() && field(setup, "complete") == true && fromtime_is(setup, fromtime);
}

bool setup_midway(const common::json& setup, const std::optional<std::string>& fromtime) {
  if (!is_record(setup) || field(setup, "complete") == true) return false;
  const common::json &done = field(setup, "window_done"), &total = field(setup, "window_total");
  // Done 5 of 5 leaves nothing to continue, 3 of 5 does. When either count is missing or no
  // integer, this test is passed over and the ledger can still be midway.
  if (is_plain_int(done) && is_plain_int(total) && done.get<std::int64_t>() >= total.get<std::int64_t>()) return false;
  // A missing or unreadable option is an empty optional, which differs from 4 and so also refuses;
  // the text "4" is accepted.
  if (int_of(field(setup, "option")) != SETUP_OFFER_OPTION) return false;
  return !fromtime || fromtime_is(setup, *fromtime);
}

// Looser than setup_midway: neither the option, the window counts nor the from-time is looked at,
// only that a non-empty record is not complete.
bool setup_resumable(const common::json& setups) {
  if (setups.is_array()) {
    for (const common::json& s : setups)
      if (is_record(s) && field(s, "complete") != true) return true;
    return false;
  }
  return is_record(setups) && field(setups, "complete") != true;
}

SetupPlan setup_plan(const std::array<common::json, 3>& setups, std::string_view fromtime,
                     const std::vector<std::string>& kinds) {
  SetupPlan plan;
  // A single kind runs even when its ledger is done, so asking for it alone builds it again.
  if (kinds.size() < 2) {
    plan.run = kinds;
    return plan;
  }
  for (const std::string& kind : kinds) {
    const int i = kind_index(kind);
    // An unknown kind has no slot and goes to `run`; testing i first keeps -1 from becoming a huge
    // index. With only RACE done, a request for all three runs SLOP and WOOD and skips RACE.
    if (i >= 0 && setup_done(setups[static_cast<std::size_t>(i)], fromtime)) {
      plan.skipped.push_back(kind);
    } else {
      plan.run.push_back(kind);
    }
  }
  // With every kind done, the whole request is run again, so a non-empty request never gives an
  // empty plan.
  if (plan.run.empty()) {
    plan.run = kinds;
    plan.skipped.clear();
  }
  return plan;
}

std::string setup_kind_names(const std::vector<std::string>& specs) {
  const bool slop = std::find(specs.begin(), specs.end(), SLOP) != specs.end();
  const bool wood = std::find(specs.begin(), specs.end(), WOOD) != specs.end();
  std::vector<std::string> words;
  for (const std::string& s : specs) {
    // When both workout kinds are present, SLOP stands for the pair under the joint key and WOOD
    // is dropped, so the pair is named once, at SLOP's place. A kind without an entry in the name
    // table is left out.
    if (s == WOOD && slop) continue;
    const std::string_view key = s == SLOP && wood ? std::string_view("SLOP+WOOD") : std::string_view(s);
    if (const auto w = wording::HOME_SETUP_KIND_NAMES.find(key)) words.emplace_back(*w);
  }
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : std::string(wording::HOME_SETUP_KIND_JOIN)) + w;
  return out;
}

SetupUnfinished setup_unfinished(const common::json& facts) {
  SetupUnfinished out;
  const common::json& db = field(facts, "db");
  const common::json& size = field(db, "size_bytes");
  // Without a database size there is no line to show, whatever the ledgers say.
  if (size.is_null()) return out;
  const std::array<common::json, 3> setups = setup_records(field(facts, "setup"));
  std::vector<std::size_t> midway;
  for (std::size_t i = 0; i < 3; ++i)
    if (setup_midway(setups[i], std::nullopt)) midway.push_back(i);
  if (midway.empty()) return out;
  // The first midway ledger in slot order decides the period; its from-time may be missing or no
  // text, hence the is_string test below.
  const common::json& first = field(setups[midway[0]], "fromtime");
  const common::CivilDate today = facts_today(field(facts, "today"));
  int index = -1;
  // Finds the period by computing each choice's from-time for today and comparing. There is no
  // early exit, so if two choices give the same from-time, the later one wins.
  for (std::size_t c = 0; c < wording::HOME_SETUP_PERIOD_CHOICES.size(); ++c)
    if (first.is_string() && setup_fromtime_of(wording::HOME_SETUP_PERIOD_CHOICES[c].years, today) == first.get<std::string>())
      index = static_cast<int>(c);
  // A from-time that no choice yields today, such as one from a build begun in an earlier year,
  // gives no line and leaves the default index.
  if (index < 0) return out;
  bool race = false, training = false;
  for (const std::size_t i : midway) {
    // Ledgers stopped for another from-time are not named, since the line speaks of one period
    // only.
    if (field(setups[i], "fromtime") != first) continue;
    (i == 0 ? race : training) = true;
  }
  const std::string_view key = race && training ? "all" : race ? "race" : "training";
  const std::string kinds(wording::HOME_SETUP_UNFINISHED_KINDS.at(key));
  out.line = wording::fill(wording::HOME_SETUP_UNFINISHED_FMT,
                           {{"kinds", kinds},
                            {"period", period_without_mark(wording::HOME_SETUP_PERIOD_CHOICES[static_cast<std::size_t>(index)].label)}});
  out.period_index = index;
  return out;
}

common::ordered_json setup_confirmations(const common::json& facts, std::string_view label, std::int64_t years) {
  common::ordered_json out = common::ordered_json::object();
  for (const std::string_view key : SETUP_KIND_KEYS) {
    const std::string_view fmt = wording::HOME_SETUP_CONFIRM_FMTS.at(key);
    // An empty format still puts its key in the result, with empty text.
    out["setup_" + std::string(key)] = fmt.empty() ? std::string() : wording::fill(fmt, {{"period", label}});
  }
  const std::array<common::json, 3> setups = setup_records(field(facts, "setup"));
  const std::string fromtime = setup_fromtime_of(years, facts_today(field(facts, "today")));
  const std::string first = date_text(field(field(facts, "db"), "first_date"));
  for (const auto& confirm : wording::HOME_REBUILD_CONFIRM_FMTS) {
    const std::vector<std::string> kinds = setup_kind_dataspecs(confirm.kind);
    const SetupPlan plan = setup_plan(setups, fromtime, kinds);
    std::string text;
    // Skipped kinds exist only when some were done and others not, so `rest` has at least one kind
    // to name here.
    if (!plan.skipped.empty()) {
      const bool race_skipped = std::find(plan.skipped.begin(), plan.skipped.end(), RACE) != plan.skipped.end();
      text = wording::fill(wording::HOME_REBUILD_CONFIRM_SKIP_FMT,
                           {{"period", label},
                            {"done", setup_kind_names(plan.skipped)},
                            {"rest", setup_kind_names(plan.run)},
                            {"tail", race_skipped ? wording::HOME_REBUILD_CONFIRM_SKIP_RACE_TAIL : std::string_view()}});
    } else {
      // For "training" any midway kind makes it a resume; for the other two buttons the RACE
      // ledger alone decides. If all kinds are done the plan runs them all, but a complete ledger
      // is not midway, so the normal text is used.
      bool resume = false;
      if (confirm.kind == "training") {
        for (const std::string& k : plan.run)
          resume = resume || setup_midway(setups[static_cast<std::size_t>(kind_index(k))], fromtime);
      } else {
        resume = setup_midway(setups[0], fromtime);
      }
      text = wording::fill(resume ? confirm.resume : confirm.normal, {{"period", label}, {"first", first}});
    }
    out["rebuild_" + std::string(confirm.kind)] = std::move(text);
  }
  return out;
}

}  // namespace trv::screens::home

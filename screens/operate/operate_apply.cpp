/*
 * Evaluates one rule against the races of a day and shapes the outcome as JSON in two stages.
 * apply_rule loads and judges the rule, refuses it when race-day material or index values it needs
 * are absent, compiles it, then gathers rows, ledgers and skips race by race. If a record is
 * wanted, operate_record builds it and record_operate_for_rule appends it to the rule file.
 * applied_payload later turns that result into masked display text without calling the engine. It
 * reads the keys of the first stage by name, so the two must change together.
 */
#include "screens/operate/operate_apply.hpp"

#include <algorithm>

#include "common/dates.hpp"
#include "engine/bets/bets.hpp"
#include "engine/index/index_files.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/results/results_rows.hpp"
#include "screens/results/results_view.hpp"
#include "screens/shared/refusal.hpp"
#include "screens/shared/rules_store.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::operate {

using common::json;
using common::ordered_json;
namespace w = wording;
namespace fs = std::filesystem;

namespace {

// Identifier and detail of any failure: its own, or its kind and text.
std::pair<std::string, std::string> failure_of(const std::exception& e) {
  // The identifier form is tried first, so an exception that matches both casts reports its own
  // identifier rather than its general kind. Anything that matches neither becomes "Error" with
  // its what() text.
  if (const auto* id = dynamic_cast<const common::IdentifierError*>(&e)) return {id->identifier(), id->detail()};
  if (const auto* err = dynamic_cast<const common::Error*>(&e)) return {err->kind(), err->message()};
  return {"Error", e.what()};
}

std::string record_failed(const std::string& identifier) {
  return w::fill(w::OPERATE_RECORD_FAILED_FMT, {{"identifier", identifier}});
}

// Null, an empty string, a boolean or a fractional number all give the dash. An integer 0 is a
// value and shows as "0".
std::string or_dash(const ordered_json& v) {
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return std::string(w::DASH);
}

// Builds the reason from up to two parts: the label of the race's result and, when the engine cut
// bets, the label of the cut, joined by a full-width slash. An empty or "none" cut adds nothing.
std::string skip_reason(const ordered_json& skip) {
  const std::string result = skip["result"].is_string() ? skip["result"].get<std::string>() : std::string();
  std::optional<std::string_view> stage;
  // get_ref avoids a copy: the view points into the string held by skip, which outlives this call.
  // A plain get would return a temporary and leave the view dangling.
  if (skip["no_candidates_stage"].is_string()) stage = skip["no_candidates_stage"].get_ref<const std::string&>();
  std::string text = result.empty() ? std::string(w::DASH) : results_view::skip_reason_label(result, stage);
  const std::string cut = skip["cut_reason"].is_string() ? skip["cut_reason"].get<std::string>() : std::string();
  if (!cut.empty() && cut != "none") {
    // Two ledger values are renamed to the keys of CUT_LABEL; others are looked up as they are. So
    // "cap_U" is searched as "dropped_by_U", and a key without a label is shown itself rather than
    // lost.
    const std::string key = cut == "cap_U" ? "dropped_by_U" : cut == "budget" ? "dropped_by_budget" : cut;
    text += "／" + std::string(results_view::CUT_LABEL.find(key).value_or(key));
  }
  return text;
}

}  // namespace

std::string local_now_text() {
  const common::CivilTime t = common::local_now();
  std::string s = common::format_datetime(t);  // "YYYY-MM-DD HH:MM:SS"
  // Index 10 is the blank between date and time: "2031-05-04 09:30:00" becomes
  // "2031-05-04T09:30:00".
  s[10] = 'T';
  return s;
}

// Absent optionals are written as null instead of being left out, so a reader can rely on every
// key being there.
ordered_json operate_record(const std::string& target_date, std::int64_t n_races, std::int64_t n_hit_races,
                            std::int64_t n_bets, const std::string& rule_hash16, const std::string& table_version,
                            const std::optional<std::string>& confirmed_last_date, const std::string& at,
                            const std::optional<std::string>& raceday_at, const std::string& odds_basis,
                            const std::string& index_basis) {
  return {{"kind", OPERATE_KIND},
          {"at", at},
          {"target_date", target_date},
          {"n_races", n_races},
          {"n_hit_races", n_hit_races},
          {"n_bets", n_bets},
          {"rule_hash16", rule_hash16},
          {"table_version", table_version},
          {"confirmed_last_date", confirmed_last_date ? ordered_json(*confirmed_last_date) : nullptr},
          {"raceday_at", raceday_at ? ordered_json(*raceday_at) : nullptr},
          {"odds_basis", odds_basis},
          {"index_basis", index_basis}};
}

// Checks the date first, then the file, and only then writes. A refusal from any of these steps is
// returned as a value, which apply_rule stores under "record" next to the finished bets.
ordered_json record_operate_for_rule(const std::string& path, const ordered_json& record,
                                     const std::optional<fs::path>& rules_dir) {
  // A missing key, a value that is not a string and an empty string all end as an empty target, so
  // one test below refuses the three cases.
  const std::string target = record.contains("target_date") && record["target_date"].is_string()
                                 ? record["target_date"].get<std::string>()
                                 : std::string();
  if (target.empty()) return Refusal("OPERATE_NO_TARGET_DATE", record_failed("OPERATE_NO_TARGET_DATE"));
  const fs::path folder = rules_dir ? *rules_dir : rules_store::rules_dir();
  // The gate runs on the path as given, before anything is opened for writing. The value it
  // returns serves both as the refusal's identifier and as the text filled into its message.
  if (const auto gate = rules_store::rule_file_gate(path, folder)) return Refusal(*gate, record_failed(*gate));
  try {
    // Loaded again under the folder's lock: a save in between keeps its ledger.
    const auto [written, doc] = engine::append_trial_to_file(fs::weakly_canonical(path), json(record));
    (void)doc;
    return {{"ok", true}, {"path", written.string()}, {"record", record}};
  } catch (const engine::RuleFailClosed& e) {
    return Refusal(e.identifier(), e.detail());
  } catch (const engine::RuleReject& e) {
    return Refusal(e.identifier(), e.detail());
  }
}

// The refusals are ordered from cheap to costly: path, rule file, race-day material, index,
// compilation, index coverage. The source is not touched before the rule has compiled, and from
// there on in.source must not be null.
ordered_json apply_rule(const ApplyInputs& in) {
  if (in.path.empty()) return Refusal("OPERATE_NO_RULE_PATH", std::string(w::OPERATE_NOT_APPLIED));
  const StageTable& stage_table = in.stage_table ? *in.stage_table : table();
  const LoadedRule loaded = load_and_judge(in.path, stage_table);
  if (!loaded.ok) return Refusal(loaded.identifier, loaded.message);
  const Judgement& j = loaded.judge;
  // True when the conditions or the stakes depend on race-day data. This one flag later decides
  // whether the source is wrapped, which odds are used and what the result names as its basis.
  const bool needs = j.stage != "A" || j.stake_needs_race_day;
  const RacedayMaterial* material = in.raceday;
  const bool usable = material && material->usable();
  // Material that carries an error is refused first, so the user sees the actual cause instead of
  // the general stage message below. The no-supply case keeps its own identifier; others become
  // OPERATE_RACEDAY_MISSING with the original identifier in brackets. A rule that needs no
  // race-day data ignores the error.
  if (needs && material && material->error) {
    if (material->error->first == "OPERATE_DAY_NO_SUPPLY") {
      return Refusal("OPERATE_DAY_NO_SUPPLY", std::string(w::OPERATE_DAY_NO_SUPPLY_NOTE));
    }
    return Refusal("OPERATE_RACEDAY_MISSING",
                   std::string(w::OPERATE_RACEDAY_BROKEN_NOTE) + "（" + material->error->first + "）");
  }
  // A rule that fails both this test and the next is reported here, with the conditions that block
  // it. The stake refusal below is therefore reached only by stage-A rules. Once both are passed,
  // `needs` implies usable material, which is why the later code uses `material` without a null
  // check.
  if (j.stage != "A" && !usable) {
    return Refusal("OPERATE_STAGE_B", std::string(w::OPERATE_STAGE_B_APPLY_NOTE) + "（" +
                                          (j.blocking.empty() ? std::string("-") : blocking_labels(j.blocking)) + "）");
  }
  if (j.stake_needs_race_day && !usable) {
    return Refusal("OPERATE_STAKE_NEEDS_RACE_DAY", std::string(w::OPERATE_STAKE_RACE_DAY_NOTE));
  }
  // Without a provider there is nothing to look up, so the rule is refused before compiling. A
  // provider that covers none of the day's races gets the same refusal further down, once the race
  // list is known.
  if (j.index_dependent && !in.index_provider) {
    return Refusal("OPERATE_INDEX_NO_ROWS", std::string(w::OPERATE_INDEX_NO_ROWS_NOTE));
  }
  std::optional<engine::CompiledRule> compiled;
  try {
    const engine::CompileContext context =
        in.index_meta.empty() ? engine::CompileContext() : engine::CompileContext(in.index_meta);
    // The compiler receives only these two parts of the document, with null in place of a missing
    // one. Nothing else stored in the rule file, such as its ledger, can influence the compiled
    // rule.
    compiled = engine::compile_rule(json{{"rule_format", loaded.doc.value("rule_format", json())},
                                         {"elements", loaded.doc.value("elements", json())}},
                                    context, in.meta);
  } catch (const std::exception& e) {
    const auto [identifier, detail] = failure_of(e);
    // For an identifier error the refusal carries message() here, whereas failures after
    // compilation carry the detail from failure_of.
    const auto* id = dynamic_cast<const common::IdentifierError*>(&e);
    return Refusal(identifier, id ? id->message() : detail);
  }
  engine::DayEntrySource& source = *in.source;
  // A given list is taken as it is, even when empty: that yields a result with zero races, not the
  // source's full list.
  const std::vector<std::string> race_ids = in.race_ids ? *in.race_ids : source.race_ids();
  if (j.index_dependent && in.index_provider->covered_race_count(race_ids) == 0) {
    return Refusal("OPERATE_INDEX_NO_ROWS", std::string(w::OPERATE_INDEX_NO_ROWS_NOTE));
  }

  // Race-day data only for a rule that needs it: a stage-A rule with
  // odds-free stakes never depends on it.
  WrappedSource wrapped;
  // The owners are declared outside the branch below because `entries` and `odds` are plain
  // pointers into them and are used through the whole race loop.
  std::unique_ptr<engine::OddsProvider> made_odds;
  engine::EntrySource* entries = &source;
  engine::OddsProvider* odds = in.odds_provider;
  if (needs) {
    // wrap is optional. The final-odds material built by raceday_material sets none, so entries
    // keep coming from the pre-day source and only the odds change.
    if (material->wrap) {
      wrapped = material->wrap(source);
      entries = wrapped.get();
    }
    // Making the provider may open a file or database. A failure becomes a refusal without a
    // race_id, since no race has been started.
    try {
      made_odds = material->make_odds();
    } catch (const std::exception& e) {
      const auto [identifier, detail] = failure_of(e);
      return Refusal(identifier, detail);
    }
    // For a rule that needs race-day data, this replaces a provider passed in by the caller.
    odds = made_odds.get();
  }
  std::unique_ptr<engine::RefusingOddsProvider> refusing;
  // Covers both a caller that gave no provider and a factory that returned null, so the
  // dereference in the loop is valid.
  if (!odds) {
    refusing = std::make_unique<engine::RefusingOddsProvider>();
    odds = refusing.get();
  }

  engine::BetsOptions options;
  options.ignore_race_cond_cols = in.ignore_race_cond_cols;
  // Declared outside the if because options keeps a pointer to it; inside, that pointer would
  // dangle by the time the loop runs.
  std::optional<engine::IndexValuesOf<engine::ExternalIndexProvider>> index_values;
  if (in.index_provider) {
    index_values.emplace(*in.index_provider);
    options.index_provider = &*index_values;
  }
  // Falls back to the catalogue the rule was compiled with, so column lookups agree with the
  // compiled conditions.
  const engine::ColumnMeta& meta = in.meta ? *in.meta : *compiled->catalogue;
  ordered_json rows = ordered_json::array(), ledgers = ordered_json::array(), skips = ordered_json::array();
  std::int64_t n_hit = 0, n_bets = 0, total = 0;
  for (const std::string& race_id : race_ids) {
    engine::BetsResult br;
    std::optional<engine::RaceRow> race_row;
    std::map<int, std::string> names;
    // The engine call and both lookups share one try: a failure in any of them returns at once and
    // drops the rows gathered so far. The race row comes from `entries`, which may be the race-day
    // wrapper, while horse names come from the pre-day source.
    try {
      br = engine::bets_for_race(*compiled, race_id, *entries, *odds, meta, options);
      race_row = entries->race_row(race_id);
      names = source.horse_names(race_id);
    } catch (const std::exception& e) {
      const auto [identifier, detail] = failure_of(e);
      return Refusal(identifier, detail).with("race_id", race_id);
    }
    const engine::Row* rr = race_row ? &*race_row : nullptr;
    const std::string course = rr ? course_label(cell_json(*rr, "course_code")) : std::string(w::DASH);
    const std::string race_no = race_bango_text(rr, race_id);
    // Pushed before the test for empty bets, so ledgers hold an entry for races with bets and for
    // skipped ones alike.
    ledgers.push_back({{"race_id", race_id},
                       {"result", br.ledger.result},
                       {"cut_reason", br.ledger.cut_reason},
                       {"n", br.ledger.n}});
    // A race without bets gets a skip entry and never reaches ++n_hit. That keeps n_skip equal to
    // the number of entries: 12 races with 5 hits give n_skip 7 and 7 entries in skips.
    if (br.bets.empty()) {
      skips.push_back({{"race_id", race_id},
                       {"date", results_model::iso_date(race_id)},
                       {"course", course},
                       {"race_no", race_no},
                       {"result", br.ledger.result},
                       {"cut_reason", br.ledger.cut_reason},
                       {"no_candidates_stage",
                        br.ledger.no_candidates_stage ? ordered_json(*br.ledger.no_candidates_stage) : nullptr}});
      continue;
    }
    ++n_hit;
    // The sort is stable, so bets of equal priority stay in the order the engine returned them.
    std::stable_sort(br.bets.begin(), br.bets.end(),
                     [](const engine::BetRow& a, const engine::BetRow& b) { return a.bet_priority < b.bet_priority; });
    for (const engine::BetRow& b : br.bets) {
      ++n_bets;
      total += b.stake_yen;
      std::string horse_name(w::DASH);
      // Names follow the order of the numbers in the combo. If the combo yields 3 and 7 but only 3
      // has a name, the text is that name, a full-width slash and a dash. A combo that yields no
      // numbers leaves a single dash.
      const auto numbers = umaban_list_of(b.combo);
      if (!numbers.empty()) {
        horse_name.clear();
        for (int n : numbers) {
          const auto it = names.find(n);
          horse_name += (horse_name.empty() ? "" : "／") + (it == names.end() ? std::string(w::DASH) : it->second);
        }
      }
      // The settlement fields are null because nothing is settled here. Degrade flags of the
      // race's ledger take precedence over those of the bet, and applied_payload searches this
      // field to decide whether a stake may be shown.
      rows.push_back({{"kind", "bet"},
                      {"race_id", race_id},
                      {"date", results_model::iso_date(race_id)},
                      {"bet_type", b.bet_type},
                      {"combo_disp", results_model::combo_display(b.combo)},
                      {"bet_priority", b.bet_priority},
                      {"stake_yen", b.stake_yen},
                      {"settle_status", nullptr},
                      {"return_yen", nullptr},
                      {"self_vote", nullptr},
                      {"result", nullptr},
                      {"odds_used_x10", b.odds_used_x10 ? ordered_json(*b.odds_used_x10) : nullptr},
                      {"degrade_flags", br.ledger.degrade_flags.empty() ? b.degrade_flags : br.ledger.degrade_flags},
                      {"asof_time", b.asof_time ? ordered_json(*b.asof_time) : nullptr},
                      {"odds_provenance", b.odds_provenance},
                      {"course", course},
                      {"race_no", race_no},
                      {"umaban", umaban_text(b.combo)},
                      {"horse_name", horse_name},
                      {"bet_label", bet_label(b.bet_type)}});
    }
  }
  wrapped.reset();  // the snapshot closes; the pre-day source stays the caller's
  // From here on `entries` and `odds` may point to destroyed objects and must not be used; the
  // code below works with copied values only.
  made_odds.reset();

  const std::string hash16 = compiled->rule_hash.substr(0, 16);
  // Names the basis actually used, not what was on offer: a rule without race-day needs reports
  // "none" and a null time even when material was passed in. Final odds report "final" with a null
  // time, as their material sets no asof_time.
  const std::string odds_basis = needs && usable ? (material->basis.empty() ? "raceday" : material->basis) : "none";
  const std::optional<std::string> raceday_at = needs && usable ? material->asof_time : std::nullopt;
  // Tells whether a provider was supplied, whether or not the rule depends on an index.
  const std::string index_basis = in.index_provider ? "registry" : "none";
  const auto n_races = static_cast<std::int64_t>(race_ids.size());
  ordered_json result = {{"ok", true},
                         {"path", in.path},
                         {"name", rule_display_name(loaded.doc)},
                         {"rule_hash16", hash16},
                         {"table_version", j.table_version},
                         {"rows", std::move(rows)},
                         {"ledgers", std::move(ledgers)},
                         {"n_races", n_races},
                         {"n_hit_races", n_hit},
                         {"n_bets", n_bets},
                         {"n_skip", n_races - n_hit},
                         {"total_yen", total},
                         {"skips", std::move(skips)},
                         {"target_date", source.target_date().empty() ? std::string(w::DASH) : source.target_date()},
                         {"raceday_at", raceday_at ? ordered_json(*raceday_at) : nullptr},
                         {"odds_basis", odds_basis},
                         {"index_basis", index_basis},
                         {"record", nullptr}};
  // The confirmed date is extra information for the record. When the source raises a
  // common::Error, or has no such text, the record gets null and the finished bets are kept.
  std::optional<std::string> confirmed_last;
  try {
    const json f = source.freshness();
    if (f.contains("confirmed_last_date") && f["confirmed_last_date"].is_string()) {
      confirmed_last = f["confirmed_last_date"].get<std::string>();
    }
  } catch (const common::Error&) {
  }
  if (!in.record) return result;
  const ordered_json record = operate_record(source.target_date(), n_races, n_hit, n_bets, hash16, j.table_version,
                                             confirmed_last, in.at ? *in.at : local_now_text(), raceday_at,
                                             odds_basis, index_basis);
  // A refusal to write is nested here and the outer ok stays true, because the bets were worked
  // out in full. A caller that cares about the ledger must look at record.ok.
  result["record"] = record_operate_for_rule(in.path, record, in.rules_dir);
  return result;
}

// Works only from the JSON, so the same result can be rendered again with the mask on or off
// without evaluating the rule again.
ordered_json applied_payload(const ordered_json& m, bool mask) {
  // Anything without ok true is passed through with the mask flags added; a value that is not an
  // object becomes an object holding just those flags.
  if (!m.is_object() || !m.contains("ok") || m["ok"] != true) {
    ordered_json out = m.is_object() ? m : ordered_json::object();
    out.update(results_view::mask_flags(mask));
    return out;
  }
  // One row flagged "odds_null:" withholds the stakes of its whole race, not just its own. The
  // race ids are collected in a first pass because rows of the same race may come before the
  // flagged one.
  std::set<std::string> withheld;
  for (const auto& r : m["rows"]) {
    const std::string flags = r["degrade_flags"].is_string() ? r["degrade_flags"].get<std::string>() : std::string();
    if (flags.find("odds_null:") != std::string::npos) withheld.insert(r["race_id"].get<std::string>());
  }
  std::int64_t total = m["total_yen"].get<std::int64_t>();
  // The stored total includes withheld races, so it is summed again without them. With stakes 300
  // and 200 in one race and 400 in a flagged one, 900 becomes 500 and the suffix marks it as
  // partial.
  if (!withheld.empty()) {
    total = 0;
    for (const auto& r : m["rows"]) {
      if (!withheld.count(r["race_id"].get<std::string>()) && r["stake_yen"].is_number_integer()) {
        total += r["stake_yen"].get<std::int64_t>();
      }
    }
  }
  // The suffix is added after masking, so it remains readable when the amount is hidden.
  std::string total_text = results_view::masked(results_model::yen(total), mask);
  if (!withheld.empty()) total_text += w::OPERATE_TOTAL_PARTIAL_SUFFIX;
  ordered_json columns = ordered_json::array();
  for (const w::Label& l : w::OPERATE_BET_COLUMNS) columns.push_back({{"key", l.code}, {"label", l.text}});
  ordered_json rows = ordered_json::array();
  for (const auto& r : m["rows"]) {
    const bool held = withheld.count(r["race_id"].get<std::string>()) > 0;
    std::string stake(w::DASH);
    // A withheld stake stays a dash and never reaches the mask, so the two cases are not mixed up.
    if (!held && r["stake_yen"].is_number_integer()) stake = results_view::masked(results_model::yen(r["stake_yen"].get<std::int64_t>()), mask);
    // The first entries are display text, with a dash for missing values; those from race_id on
    // are the raw values, nulls included.
    rows.push_back({{"date", or_dash(r["date"])},
                    {"course", or_dash(r["course"])},
                    {"race_no", race_no_text(or_dash(r["race_no"]))},
                    {"umaban", or_dash(r["umaban"])},
                    {"horse_name", or_dash(r["horse_name"])},
                    {"bet_type", or_dash(r["bet_label"])},
                    {"combo_disp", or_dash(r["combo_disp"])},
                    {"stake_yen", stake},
                    {"race_id", r["race_id"]},
                    {"bet_type_code", r["bet_type"]},
                    {"bet_priority", r["bet_priority"]},
                    {"asof_time", r["asof_time"]},
                    {"odds_used_x10", r["odds_used_x10"]},
                    {"odds_provenance", r["odds_provenance"]},
                    {"degrade_flags", r["degrade_flags"]}});
  }
  const std::string name = results_view::masked(m["name"].get<std::string>(), mask);
  const std::string target = or_dash(m["target_date"]);
  // Present only when race-day data with a time was used. It selects the wording of applied_line
  // and decides whether started_note is filled.
  std::optional<std::string> at;
  if (m["raceday_at"].is_string()) at = m["raceday_at"].get<std::string>();
  const std::int64_t n_races = m["n_races"].get<std::int64_t>();
  const std::int64_t n_bets = m["n_bets"].get<std::int64_t>();
  // Falls back to the length of the skip list when the result has no n_skip key.
  const std::int64_t n_skip = m.contains("n_skip") ? m["n_skip"].get<std::int64_t>() : static_cast<std::int64_t>(m["skips"].size());
  // Stays null when no race was skipped, so there is no fold with an empty table.
  ordered_json skip_fold = nullptr;
  if (!m["skips"].empty()) {
    ordered_json skip_cols = ordered_json::array();
    for (const w::Label& l : w::OPERATE_SKIP_COLUMNS) skip_cols.push_back({{"key", l.code}, {"label", l.text}});
    ordered_json skip_rows = ordered_json::array();
    for (const auto& s : m["skips"]) {
      skip_rows.push_back({{"race_id", or_dash(s["race_id"])},
                           {"date", or_dash(s["date"])},
                           {"course", or_dash(s["course"])},
                           {"race_no", race_no_text(or_dash(s["race_no"]))},
                           {"reason", skip_reason(s)}});
    }
    skip_fold = {{"summary", w::fill(w::OPERATE_SKIP_FOLD_FMT, {{"n", static_cast<std::int64_t>(m["skips"].size())}})},
                 {"columns", std::move(skip_cols)},
                 {"rows", std::move(skip_rows)}};
  }
  std::string empty_note;
  // Tested in this order because a day without races has no bets either and would otherwise be
  // described as a rule that matched nothing.
  if (n_races == 0) empty_note = w::OPERATE_NO_RACES;
  else if (n_bets == 0) empty_note = w::OPERATE_APPLIED_NONE;
  ordered_json out = {
      {"ok", true},
      {"path", m["path"]},
      {"name", name},
      {"rule_hash16", results_view::masked(m["rule_hash16"].get<std::string>(), mask)},
      {"table_version", m["table_version"]},
      {"columns", std::move(columns)},
      {"rows", std::move(rows)},
      {"ledgers", m["ledgers"]},
      {"n_races", n_races},
      {"n_hit_races", m["n_hit_races"]},
      {"n_bets", n_bets},
      {"n_skip", n_skip},
      {"total_text", total_text},
      {"summary", w::fill(w::OPERATE_APPLIED_FMT, {{"n_races", n_races},
                                                   {"n_hit_races", m["n_hit_races"].get<std::int64_t>()},
                                                   {"n_bets", n_bets},
                                                   {"total", total_text},
                                                   {"n_skip", n_skip}})},
      {"applied_line", at ? w::fill(w::OPERATE_APPLIED_RULE_RACEDAY_FMT, {{"name", name}, {"target_date", target}, {"at", hhmm_of(at)}})
                          : w::fill(w::OPERATE_APPLIED_RULE_FMT, {{"name", name}, {"target_date", target}})},
      {"empty_note", empty_note},
      {"stake_note", withheld.empty() ? std::string() : std::string(w::OPERATE_STAKE_ODDS_MISSING_NOTE)},
      {"started_note", at ? std::string(w::OPERATE_STARTED_RACE_NOTE) : std::string()},
      {"basis_note", basis_note(m["odds_basis"].is_string() ? m["odds_basis"].get<std::string>() : std::string())},
      {"skip_fold", std::move(skip_fold)},
      {"record", m["record"]}};
  // Applied last, so the mask flags win over an entry of the same name.
  out.update(results_view::mask_flags(mask));
  return out;
}

}  // namespace trv::screens::operate

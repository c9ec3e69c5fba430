/*
 * Turns the day's entry source, the saved rule files and the race-day material into the JSON of
 * the operate view. The text helpers word single fields, giving the dash or an empty string for a
 * missing one, and the row builders are put together from them. rule_row loads and judges one rule
 * file, words its bet, ranking and stake, and then decides from the judgement and the race-day
 * material whether it can be applied. race_rows reads the races one by one from the entry source.
 * view_payload comes last and reads neither source nor files: it joins rows the caller has already
 * built with the labels and notes. The one thing kept between calls is the course label table.
 */
#include "screens/operate/operate_view.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "engine/catalog/category_labels.hpp"
#include "engine/catalog/column_directions.hpp"
#include "engine/index/index_files.hpp"
#include "engine/rules/rule_store.hpp"
#include "jvlink/bet_types.hpp"
#include "screens/editor/edit_session.hpp"
#include "screens/editor/priority_model.hpp"
#include "screens/home/home_dates.hpp"
#include "screens/results/results_rows.hpp"
#include "screens/results/results_view.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::operate {

using common::json;
using common::ordered_json;
namespace w = wording;
namespace sq = trv::common::sqlite;

namespace {

// Integers are accepted beside strings, so a code stored as 5 and one stored as "5" give the same
// text. Null, booleans, floats and containers give an empty string, which start_time_text and
// course_label show as the dash.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return std::string();
}

// Walks down one key at a time and returns a pointer into `root`, valid only while `root` lives
// unchanged. A missing key, or a step through something that is not an object, gives nullptr; a
// key that holds JSON null gives a non-null pointer, so callers still have to check the type.
const json* find_path(const json& root, std::initializer_list<const char*> keys) {
  const json* at = &root;
  for (const char* k : keys) {
    if (!at->is_object()) return nullptr;
    const auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// A missing path, a value of another type and an empty string all come back as the empty string,
// so callers need a single empty test.
std::string str_at(const json& root, std::initializer_list<const char*> keys) {
  const json* v = find_path(root, keys);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The course-code label table, read once.
const engine::LabelList& course_labels() {
  // The exception is caught inside the initialiser, so a failed load still completes it: the empty
  // list is kept for the rest of the process and course_label shows raw codes. If the exception
  // escaped, each later call would try the load again.
  static const engine::LabelList labels = [] {
    try {
      return engine::labels_for("course_code");
    } catch (const std::exception&) {
      return engine::LabelList{};
    }
  }();
  return labels;
}

}  // namespace

// Only integers and text are carried over; a value of another kind becomes null, the same as an
// absent column.
json cell_json(const engine::Row& row, std::string_view column) {
  const engine::Value* v = row.get(column);
  if (!v) return nullptr;
  if (const auto* n = std::get_if<std::int64_t>(v)) return *n;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return nullptr;
}

std::string start_time_text(const json& value) {
  const std::string t = text_of(value);
  // Exactly four digits are needed: "1540" becomes "15:40". "0000" stands for no time and gets the
  // dash, not midnight.
  if (t.size() != 4 || !common::is_ascii_digits(t) || t == "0000") return std::string(w::DASH);
  return t.substr(0, 2) + ":" + t.substr(2, 2);
}

std::string course_label(const json& code) {
  if (code.is_null()) return std::string(w::DASH);
  // String codes are stripped before the comparison, so padding does not prevent a match. A code
  // without a label is shown as it is, and only an empty one becomes the dash.
  const std::string text = code.is_string() ? common::strip(code.get<std::string>()) : text_of(code);
  for (const engine::CodeLabel& l : course_labels()) {
    if (l.code_value == text) return l.label_ja;
  }
  return text.empty() ? std::string(w::DASH) : text;
}

std::string race_bango_text(const engine::Row* race_row, const std::string& race_id) {
  std::string t = race_row ? common::strip(text_of(cell_json(*race_row, "race_bango"))) : std::string();
  // Without a usable number in the row, the last two characters of a 16-character race id are
  // taken, so an id ending in "07" gives "07". This is what still numbers a race whose row could
  // not be read.
  if (t.empty() && race_id.size() >= 16) t = race_id.substr(14, 2);
  if (t.empty()) return std::string(w::DASH);
  if (common::is_ascii_digits(t)) {
    // Leading zeros are dropped: "07" becomes "7" and "11" stays. All zeros leave no other digit
    // to find and become "0" instead of an empty text.
    const std::size_t nz = t.find_first_not_of('0');
    return nz == std::string::npos ? "0" : t.substr(nz);
  }
  return t;
}

std::string race_no_text(const std::string& race_no) {
  // The dash is tested because race_bango_text returns it for a missing number, and it must not be
  // put into the number format.
  if (race_no.empty() || race_no == w::DASH) return std::string(w::DASH);
  return w::fill(w::OPERATE_RACE_NO_FMT, {{"n", race_no}});
}

std::string bet_label(const json& bet_type) {
  if (bet_type.is_null()) return std::string(w::DASH);
  const jvlink::BetType* b = nullptr;
  // A rule may hold its bet type as a number or as a name; both are looked up in the same table. A
  // value the table does not know is shown in its plain text form.
  if (bet_type.is_number_integer()) b = jvlink::find_bet_type(bet_type.get<int>());
  else if (bet_type.is_string()) b = jvlink::find_bet_type(std::string_view(bet_type.get_ref<const std::string&>()));
  if (b) return std::string(b->label);
  return w::text_form(bet_type);
}

std::string rule_display_name(const json& doc) {
  const std::string name = common::strip(str_at(doc, {"meta", "name"}));
  return name.empty() ? std::string(w::OPERATE_APPLIED_RULE_NO_NAME) : name;
}

// Reads two digits per horse: "010512" gives 1, 5, 12. An odd length or one non-digit empties the
// whole list, so a caller never gets part of a combination.
std::vector<int> umaban_list_of(std::string_view combo) {
  if (combo.empty() || combo.size() % 2 != 0 || !common::is_ascii_digits(combo)) return {};
  std::vector<int> out;
  for (std::size_t i = 0; i < combo.size(); i += 2) out.push_back((combo[i] - '0') * 10 + (combo[i + 1] - '0'));
  return out;
}

// "010512" becomes "1-5-12"; a combination that umaban_list_of rejects becomes the dash.
std::string umaban_text(std::string_view combo) {
  const auto list = umaban_list_of(combo);
  if (list.empty()) return std::string(w::DASH);
  std::string out;
  for (int n : list) out += (out.empty() ? "" : "-") + std::to_string(n);
  return out;
}

std::string hhmm_of(const std::optional<std::string>& asof_time) {
  // The first 12 characters must be digits, with the hour at offset 8 and the minute at offset 10:
  // "202405011530" gives "15:30". Anything after them, such as seconds, is ignored.
  if (!asof_time || asof_time->size() < 12 || !common::is_ascii_digits(asof_time->substr(0, 12))) {
    return std::string(w::DASH);
  }
  return asof_time->substr(8, 2) + ":" + asof_time->substr(10, 2);
}

std::string saved_text_of(const std::optional<std::string>& mtime) {
  // A dash already standing for a missing time counts as missing, so it is not wrapped in the
  // saved wording.
  if (!mtime || mtime->empty() || *mtime == w::DASH) return std::string(w::DASH);
  return w::fill(w::OPERATE_SAVED_FMT, {{"mtime", *mtime}});
}

std::string raceday_line(const ordered_json& raceday) {
  // A null state, an error record and a record without a readable time all end in the same "none"
  // line.
  if (!raceday.is_object() || raceday.contains("error")) return std::string(w::OPERATE_RACEDAY_NONE);
  std::optional<std::string> at;
  // `contains` has to come first: `raceday` is const, and operator[] on a const object needs the
  // key to exist.
  if (raceday.contains("asof_time") && raceday["asof_time"].is_string()) at = raceday["asof_time"].get<std::string>();
  const std::string hhmm = hhmm_of(at);
  if (hhmm == w::DASH) return std::string(w::OPERATE_RACEDAY_NONE);
  return w::fill(w::OPERATE_RACEDAY_FMT, {{"at", hhmm}});
}

// Any basis other than these two gives an empty text, on which rule_row leaves its "no basis"
// wording in place.
std::string basis_note(std::string_view odds_basis) {
  if (odds_basis == "final") return std::string(w::OPERATE_ODDS_BASIS_FINAL_NOTE);
  if (odds_basis == "raceday") return std::string(w::OPERATE_ODDS_BASIS_RACEDAY_NOTE);
  return std::string();
}

std::string blocking_labels(const std::vector<std::string>& cols) {
  std::string out;
  for (const std::string& c : cols) {
    // A column without a display label appears under its own name, so a blocking column is not
    // dropped from the text.
    out += (out.empty() ? "" : "・") + std::string(w::OPERATE_STAGE_B_COLUMN_LABEL.find(c).value_or(c));
  }
  return out;
}

std::string bet_text_of(const json& elements) {
  const json* bt = find_path(elements, {"construction", "bet_type"});
  if (!bt) return std::string(w::DASH);
  std::string out = bet_label(*bt);
  const std::string name = bt->is_string() ? bt->get<std::string>() : std::string();
  const auto& free = rule_models::CONSTRUCTION_FREE_CHOICE;
  const json* cons = find_path(elements, {"construction", "construction"});
  // The construction is added only for bet types in the free-choice list; for the others the bet
  // type stands alone.
  if (cons && std::find(free.begin(), free.end(), name) != free.end()) {
    const std::string c = text_of(*cons);
    out += "・" + std::string(edit_session::CONS_LABEL.find(c).value_or(c));
  }
  return out;
}

// Finds the base direction of the ranking key, then turns it round if the rule inverts it. An
// empty result means no direction can be stated, and priority_text_of then leaves the direction
// out.
std::string rank_direction_text(const json& key, const std::map<std::string, std::string>& index_directions) {
  const std::string kind = str_at(key, {"kind"});
  if (kind == "score") return std::string(w::RANK_DIRECTION_LABEL.at("larger_better"));
  if (kind != "column") return std::string();
  const std::string col = str_at(key, {"col"});
  std::optional<std::string> base;
  // A direction written in the rule itself wins; the lookups below run only when there is none.
  if (const std::string baked = str_at(key, {"direction"}); !baked.empty()) base = baked;
  if (!base) {
    try {
      // A throw here leaves `base` unset, so an index column can still get its direction from
      // `index_directions`.
      base = engine::effective_direction(col);
    } catch (const std::exception&) {
    }
  }
  if (!base && engine::is_index_id(col)) {
    if (const auto it = index_directions.find(col); it != index_directions.end()) base = it->second;
  }
  // The inversion below treats whatever is not "larger_better" as its opposite, so other values
  // must be turned away here.
  if (!base || (*base != "larger_better" && *base != "smaller_better")) return std::string();
  const json* inv = find_path(key, {"invert"});
  const bool invert = inv && inv->is_boolean() && inv->get<bool>();
  // Unequal flags mean larger is better. "smaller_better" with invert set compares false with true
  // and gives larger better; "larger_better" with invert set compares true with true and gives
  // smaller better.
  const bool descending = (*base == "larger_better") != invert;
  return std::string(w::RANK_DIRECTION_LABEL.at(descending ? "larger_better" : "smaller_better"));
}

std::string priority_text_of(const json& elements, const std::map<std::string, std::string>& index_names,
                             const std::map<std::string, std::string>& index_directions) {
  const json* key = find_path(elements, {"rank", "key"});
  // A named object, because `k` is a reference that has to stay valid to the end of the function.
  // A rule without a rank key then reads as one with an empty kind, and its key label stays the
  // dash.
  const json empty = json::object();
  const json& k = key ? *key : empty;
  const std::string kind = str_at(k, {"kind"});
  std::string key_label(w::DASH);
  if (kind == "score") {
    key_label = std::string(edit_session::SCORE_KEY_LABEL);
  } else if (kind == "column") {
    const std::string col = str_at(k, {"col"});
    const auto named = index_names.find(col);
    // The registered name is used only for an index id whose name is not blank; otherwise the
    // label falls back to one made from the column id and its column label.
    if (engine::is_index_id(col) && named != index_names.end() && !common::strip(named->second).empty()) {
      key_label = w::fill(w::INDEX_COLUMN_LABEL_FMT, {{"name", named->second}});
    } else {
      key_label = edit_session::index_fallback_label(col, builder_core::column_label(col));
    }
  }
  const std::string dir = rank_direction_text(k, index_directions);
  const std::string direction = dir.empty() ? std::string() : w::fill(w::OPERATE_RANK_DIRECTION_FMT, {{"direction", dir}});
  const std::string form = str_at(elements, {"rank", "form"});
  std::string form_text(w::DASH);
  // The form decides which count is read, n_top or m_partners. A missing count shows as a dash
  // inside the wording, while an unknown form makes the whole form text the dash.
  if (form == "top_n") {
    const json* n = find_path(elements, {"rank", "n_top"});
    form_text = w::fill(w::OPERATE_FORM_TOP_N_FMT, {{"n", n ? w::text_form(*n) : std::string(w::DASH)}});
  } else if (form == "axis_partners") {
    const json* m = find_path(elements, {"rank", "m_partners"});
    form_text = w::fill(w::OPERATE_FORM_AXIS_FMT, {{"m", m ? w::text_form(*m) : std::string(w::DASH)}});
  }
  const json* u = find_path(elements, {"construction", "U"});
  return w::fill(w::OPERATE_PRIORITY_FMT, {{"key", key_label},
                                           {"direction", direction},
                                           {"form", form_text},
                                           {"u", u ? w::text_form(*u) : std::string(w::DASH)}});
}

std::string alloc_text_of(const json& elements, const std::optional<std::string>& mode, bool mask) {
  const std::string mode_label =
      mode ? std::string(w::ALLOC_MODE_LABEL.find(*mode).value_or(*mode)) : std::string(w::DASH);
  const json* alloc = find_path(elements, {"allocation"});
  // Picks the field that holds the amount: "fixed" in fixed_amount mode, else "payout" when it is
  // present and not null, else "B". With another mode, a "B" of 10000 and a null payout, the text
  // shows "B" and 10000. The same key chooses the label, so label and amount stay matched.
  std::string amount_key = "B";
  if (mode == "fixed_amount") amount_key = "fixed";
  else if (alloc && alloc->is_object() && alloc->contains("payout") && !(*alloc)["payout"].is_null()) amount_key = "payout";
  const std::string amount_label(rule_models::PRIORITY_NUM_LABEL.at(amount_key));
  std::string amount(w::DASH);
  // An amount that is not an integer stays the dash. Masking is applied to the formatted yen text,
  // so the dash itself is never masked.
  if (alloc && alloc->is_object() && alloc->contains(amount_key) && (*alloc)[amount_key].is_number_integer()) {
    amount = results_view::masked(results_model::yen((*alloc)[amount_key].get<std::int64_t>()), mask);
  }
  return w::fill(w::OPERATE_ALLOC_FMT, {{"mode", mode_label}, {"amount_label", amount_label}, {"amount", amount}});
}

ordered_json freshness_view(const ordered_json& f) {
  auto text = [&f](const char* key) -> std::string {
    return f.contains(key) && f[key].is_string() ? f[key].get<std::string>() : std::string(w::DASH);
  };
  const std::size_t n = f.contains("card_race_ids") && f["card_race_ids"].is_array() ? f["card_race_ids"].size() : 0;
  // Only a boolean true brings up the past-date note; a missing flag or one of another type counts
  // as not confirmed.
  const bool confirmed = f.contains("confirmed_target") && f["confirmed_target"].is_boolean() && f["confirmed_target"].get<bool>();
  ordered_json rows = ordered_json::array();
  rows.push_back({{"label", w::OPERATE_TARGET_DATE_LABEL}, {"value", text("target_date")}});
  rows.push_back({{"label", w::OPERATE_RACE_COUNT_LABEL}, {"value", std::to_string(n)}});
  rows.push_back({{"label", w::OPERATE_MASTER_LABEL}, {"value", text("master_path")}});
  return {{"line", w::fill(w::OPERATE_FRESHNESS_FMT, {{"confirmed_last_date", text("confirmed_last_date")}})},
          {"past_line", confirmed ? std::string(w::OPERATE_PAST_DATE_NOTE) : std::string()},
          {"rows", std::move(rows)},
          {"raw", f}};
}

ordered_json race_rows(engine::EntrySource& source, const std::vector<std::string>& race_ids) {
  ordered_json out = ordered_json::array();
  for (const std::string& id : race_ids) {
    // Both stay empty for a race that was read without error; in the output row a non-empty
    // identifier marks a failed race.
    std::string identifier, message;
    std::optional<engine::RaceRow> row;
    try {
      row = source.race_row(id);
    } catch (const common::IdentifierError& e) {
      identifier = e.identifier();
      message = e.detail();
    } catch (const common::Error& e) {
      identifier = e.kind();
      message = e.message();
    }
    // These identifiers concern the source as a whole, so the list is abandoned with an exception
    // and the rows built so far are dropped. With any other identifier the failure stays in its
    // own row and the remaining races are still read.
    if (std::find(SOURCE_LEVEL_IDENTIFIERS.begin(), SOURCE_LEVEL_IDENTIFIERS.end(), identifier) !=
        SOURCE_LEVEL_IDENTIFIERS.end()) {
      throw OperateSourceChanged(identifier, message);
    }
    // Null when the read failed or gave no row. The row is still written: its number comes from
    // the race id, while course and start time become the dash.
    const engine::Row* r = row ? &*row : nullptr;
    const std::string race_no = race_bango_text(r, id);
    out.push_back({{"race_id", id},
                   {"course", r ? course_label(cell_json(*r, "course_code")) : std::string(w::DASH)},
                   {"race_no", race_no},
                   {"race_no_text", race_no_text(race_no)},
                   {"start_time", r ? start_time_text(cell_json(*r, "start_time")) : std::string(w::DASH)},
                   {"identifier", identifier},
                   {"message", message}});
  }
  return out;
}

LoadedRule load_and_judge(const std::string& path, const StageTable& stage_table) {
  LoadedRule out;
  try {
    // A RuleFailClosed keeps its own identifier; other standard or common errors are gathered
    // under OPERATE_RULE_UNREADABLE with their text. In these cases `ok` stays false and `judge`
    // keeps its defaults.
    out.doc = engine::load_rule(path);
  } catch (const engine::RuleFailClosed& e) {
    out.identifier = e.identifier();
    out.message = e.detail();
    return out;
  } catch (const common::Error& e) {
    out.identifier = "OPERATE_RULE_UNREADABLE";
    out.message = std::string(e.kind()) + ": " + e.message();
    return out;
  } catch (const std::exception& e) {
    out.identifier = "OPERATE_RULE_UNREADABLE";
    out.message = std::string("Error: ") + e.what();
    return out;
  }
  // Reached only with a loaded document. `ok` is set after the judgement, so a true `ok` means
  // both `doc` and `judge` are filled.
  out.judge = judge_rule(out.doc, &stage_table);
  out.ok = true;
  return out;
}

ordered_json rule_row(const RuleEntry& entry, const RuleRowContext& ctx) {
  const std::string dash(w::DASH);
  // Every key gets a placeholder first, so a rule that cannot be loaded returns a row of the same
  // shape as one that can, with can_apply already false.
  ordered_json row = {{"path", entry.path},
                      {"name", results_view::masked(entry.name, ctx.mask)},
                      {"stage", ""},
                      {"stage_label", dash},
                      {"blocking", ordered_json::array()},
                      {"blocking_text", dash},
                      {"alloc_mode", dash},
                      {"stake_needs_race_day", nullptr},
                      {"index_dependent", nullptr},
                      {"can_apply", false},
                      {"notes", ordered_json::array()},
                      {"identifier", ""},
                      {"message", ""},
                      {"bet_text", dash},
                      {"priority_text", dash},
                      {"alloc_text", dash},
                      {"mtime", entry.mtime ? *entry.mtime : dash},
                      {"saved_text", saved_text_of(entry.mtime)},
                      {"odds_basis_text", w::OPERATE_ODDS_BASIS_NONE}};
  // Without a stage table in the context, the judgement uses table().
  const LoadedRule loaded = load_and_judge(entry.path, ctx.stage_table ? *ctx.stage_table : table());
  if (!loaded.ok) {
    row["identifier"] = loaded.identifier;
    row["message"] = loaded.message;
    // The failure is repeated as a note, so it also appears where the notes are shown and not only
    // in its own fields.
    row["notes"] = ordered_json::array({loaded.identifier + ": " + loaded.message});
    return row;
  }
  // `loaded` is const, so indexing inserts nothing; this relies on load_rule returning a document
  // that has "elements".
  const json& elements = loaded.doc["elements"];
  const Judgement& j = loaded.judge;
  row["bet_text"] = bet_text_of(elements);
  row["priority_text"] = priority_text_of(elements, ctx.index_names, ctx.index_directions);
  row["alloc_text"] = alloc_text_of(elements, j.alloc_mode, ctx.mask);
  row["stage"] = j.stage;
  row["stage_label"] = std::string(w::OPERATE_STAGE_LABEL.at(j.stage));
  row["blocking"] = j.blocking;
  row["blocking_text"] = j.blocking.empty() ? dash : blocking_labels(j.blocking);
  row["alloc_mode"] = j.alloc_mode ? *j.alloc_mode : dash;
  row["stake_needs_race_day"] = j.stake_needs_race_day;
  row["index_dependent"] = j.index_dependent;
  // False both when there is no material and when the material is an error record, so the lines
  // that test it may read its basis and time.
  const bool usable = ctx.raceday && ctx.raceday->usable();
  // Stage and stake are separate demands, and usable material meets both. A stage A rule whose
  // stake needs the race day is refused without material: the first half is true, the second
  // false. A stage A rule without that need can always be applied.
  row["can_apply"] = (j.stage == "A" || usable) && (!j.stake_needs_race_day || usable);
  const bool needs = j.stage != "A" || j.stake_needs_race_day;
  if (needs && usable) {
    // Material that names no basis is treated as a race-day snapshot.
    const std::string note = basis_note(ctx.raceday->basis.empty() ? "raceday" : ctx.raceday->basis);
    if (!note.empty()) row["odds_basis_text"] = note;
  }
  ordered_json notes_list = ordered_json::array();
  if (j.stage != "A") {
    if (usable) {
      const std::string at = hhmm_of(ctx.raceday->asof_time);
      // The time of the material is preferred in the label; final odds without a readable time get
      // their own wording. If neither fits, the plain stage label set above remains.
      if (at != w::DASH) row["stage_label"] = w::fill(w::OPERATE_STAGE_B_WITH_RACEDAY_FMT, {{"at", at}});
      else if (ctx.raceday->basis == "final") row["stage_label"] = w::OPERATE_STAGE_B_FINAL_ODDS_LABEL;
    } else {
      notes_list.push_back(j.blocking.empty() ? std::string(w::OPERATE_STAGE_B_APPLY_NOTE)
                                              : std::string(w::OPERATE_STAGE_B_APPLY_NOTE) + "（" + blocking_labels(j.blocking) + "）");
      // A day refused with this identifier gets its own note instead of the one saying that
      // race-day material is needed.
      const bool no_supply = ctx.raceday && ctx.raceday->error && ctx.raceday->error->first == "OPERATE_DAY_NO_SUPPLY";
      notes_list.push_back(no_supply ? w::OPERATE_DAY_NO_SUPPLY_NOTE : w::OPERATE_RACEDAY_NEEDED_NOTE);
    }
  }
  // Independent of the stage, so a rule that is not stage A can carry this note beside the stage
  // notes above.
  if (j.stake_needs_race_day && !usable) notes_list.push_back(w::OPERATE_STAKE_RACE_DAY_NOTE);
  // Compares an optional with false: an unknown coverage is not equal to false, so the note
  // appears only when the indexes are known to have no rows.
  if (j.index_dependent && ctx.index_covered == false) notes_list.push_back(w::OPERATE_INDEX_NO_ROWS_NOTE);
  row["notes"] = std::move(notes_list);
  return row;
}

// Rows keep the order of the entries, and an unreadable rule file keeps its place as a row with
// its identifier.
ordered_json rule_rows(const std::vector<RuleEntry>& entries, const RuleRowContext& context) {
  ordered_json out = ordered_json::array();
  for (const RuleEntry& e : entries) out.push_back(rule_row(e, context));
  return out;
}

// `training` changes only the fetch scope note; the other labels are fixed.
ordered_json labels(bool training) {
  ordered_json info = ordered_json::array();
  // Sent as an array of key and label pairs, which keeps the order of the rows as defined in the
  // display words.
  for (const w::Label& l : w::OPERATE_RULE_INFO_ROWS) info.push_back({{"key", l.code}, {"label", l.text}});
  return {{"data_head", w::OPERATE_DATA_HEAD},
          {"target_date_label", w::OPERATE_TARGET_DATE_LABEL},
          {"rules_head", w::OPERATE_RULES_HEAD},
          {"rule_label", w::OPERATE_RULE_SELECT_LABEL},
          {"bets_head", w::OPERATE_BETS_HEAD},
          {"fetch_button", w::OPERATE_FETCH_BUTTON},
          {"fetch_scope_note", training ? w::OPERATE_FETCH_SCOPE_NOTE : w::OPERATE_FETCH_SCOPE_NOTE_RACE},
          {"elapsed", w::HOME_BUILDING_ELAPSED_LABEL},
          {"records", w::HOME_BUILDING_RECORDS_LABEL},
          {"records_unit", w::HOME_BUILDING_RECORDS_UNIT},
          {"fetch_raceday_button", w::OPERATE_RACEDAY_FETCH_BUTTON},
          {"stake_odds_missing_note", w::OPERATE_STAKE_ODDS_MISSING_NOTE},
          {"apply_button", w::OPERATE_APPLY_BUTTON},
          {"no_rules", w::OPERATE_NO_RULES},
          {"no_races", w::OPERATE_NO_RACES},
          {"not_applied", w::OPERATE_NOT_APPLIED},
          {"nav", w::OPERATE_NAV_LABEL},
          {"rule_info_rows", std::move(info)},
          {"applied_rule_none", w::OPERATE_APPLIED_RULE_NONE}};
}

ordered_json notes() {
  return ordered_json::array({w::OPERATE_NO_VOTE_NOTE, app_settings::AGE_NOTE, w::OPERATE_SELLING_NOTE,
                              w::OPERATE_ODDS_DIFF_NOTE, w::OPERATE_RACE_DATE_IGNORED_NOTE});
}

ordered_json view_payload(const ViewInputs& in) {
  // Both SLOP and WOOD must be among the kinds; with only one of them the race-only scope note is
  // used.
  const bool training = std::find(in.diff_kinds.begin(), in.diff_kinds.end(), "SLOP") != in.diff_kinds.end() &&
                        std::find(in.diff_kinds.begin(), in.diff_kinds.end(), "WOOD") != in.diff_kinds.end();
  ordered_json key_offer = in.key_offer;
  // A caller without an offer may leave this null; the payload then still carries an object with
  // the usual keys and `offer` false.
  if (!key_offer.is_object()) {
    key_offer = {{"offer", false}, {"title", ""}, {"text", ""}, {"buttons", ordered_json::array()}};
  }
  // A null freshness stays null instead of going through freshness_view, which would turn it into
  // rows of dashes and a race count of 0.
  ordered_json out = {{"labels", labels(training)},
                      {"notes", notes()},
                      {"fetch_note", w::OPERATE_FETCH_BUSY_NOTE},
                      {"reload_label", w::OPERATE_RELOAD_BUTTON},
                      {"freshness", in.freshness.is_null() ? ordered_json(nullptr) : freshness_view(in.freshness)},
                      {"target_dates", in.target_dates.is_array() ? in.target_dates : ordered_json::array()},
                      {"build_error", in.build_error},
                      {"source_error", in.source_error}};
  // Merges the mask flags into the top level of the payload. The assignments below come later, so
  // they would win over a flag of the same name.
  out.update(results_view::mask_flags(in.mask));
  out["races"] = in.races;
  out["rules"] = in.rules;
  out["fetch"] = in.fetch;
  out["raceday"] = in.raceday;
  // The snapshot state goes out twice, as the record itself and as its display line, both from the
  // same input so that they agree.
  out["raceday_line"] = raceday_line(in.raceday);
  out["fetch_raceday"] = in.fetch_raceday;
  out["key_offer"] = std::move(key_offer);
  return out;
}

ordered_json target_date_choices(const std::vector<std::string>& dates, const std::optional<std::string>& target) {
  ordered_json out = ordered_json::array();
  for (const std::string& d : dates) {
    // Without a target, or with one that is not among the dates, no choice is marked as selected.
    out.push_back({{"value", d}, {"label", home::date_text(d)}, {"selected", target && *target == d}});
  }
  return out;
}

}  // namespace trv::screens::operate

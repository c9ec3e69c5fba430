// The session's background requests: preset quantiles, remaining-race counts
// and per-value statistics, issued through the callbacks the page API
// attaches. A callback only queues work; its answer comes back as a page
// operation that is taken only for the pending token and unchanged inputs.

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"
#include "engine/base/value_text.hpp"
#include "engine/index/index_files.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "engine/rules/rule_elements.hpp"
#include "engine/source/derived_views.hpp"
#include "screens/editor/edit_session.hpp"
#include "screens/editor/factor_rule.hpp"
#include "screens/editor/remain_sql.hpp"
#include "screens/editor/score_presets.hpp"
#include "screens/popup/factor_bins.hpp"
#include "screens/popup/factor_columns.hpp"
#include "screens/popup/factor_popup.hpp"
#include "screens/popup/factor_tree.hpp"

namespace trv::screens::edit_session {

namespace remain_sql = screens::remain_sql;
using rule_models::BandTable;
using rule_models::SetBandTable;

namespace {

// Raw columns that get no preset from the database.
constexpr std::array<std::string_view, 3> PRESET_SKIP_COLUMNS{"tansho_odds_x10", "fukusho_odds_low_x10",
                                                              "index_x1000"};
// The one raw column whose preset is fixed.
constexpr std::string_view PRESET_POPULARITY_COLUMN = "popularity_at_sale";
// Taken from the rule engine, so well_formed accepts as many bands as a rule table may hold and no
// more.
constexpr std::size_t LIMIT_BANDS_PER_TABLE = engine::LIMIT_BANDS_PER_TABLE;

// A token as the page sends it back: an integer or the decimal text of one
// (a truth value or a fraction is no token).
std::optional<std::int64_t> token_of(const json& token) {
  if (token.is_boolean()) return std::nullopt;
  if (token.is_number_integer()) {
    // An unsigned JSON number above INT64_MAX would turn negative in the signed read, so
    // 9223372036854775807 is still a token while 9223372036854775808 is none.
    if (token.is_number_unsigned() && token.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    return token.get<std::int64_t>();
  }
  if (!token.is_string()) return std::nullopt;
  // Blanks around the digits are tolerated, so " 42 " reads as 42. A text of blanks alone becomes
  // empty and is refused below.
  const std::string text = common::strip(token.get_ref<const std::string&>());
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The number has to use up the whole text: "12" gives 12, while "12.5" stops at the point with
  // ptr short of end. A value too large for 64 bits sets ec, and "+5" fails because from_chars
  // accepts no plus sign.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// A count of at least 0; a truth value, a fraction or a negative number is none.
std::optional<std::int64_t> count_of(const json& count) {
  // Unlike a token, a count must be a JSON integer. The text "12" is no count, and s_apply_remain
  // then turns the section unavailable.
  if (!count.is_number_integer()) return std::nullopt;
  if (count.is_number_unsigned()) {
    // The unsigned case needs only the upper limit, since it cannot be negative. The signed case
    // below needs only the lower one.
    return count.get<std::uint64_t>() > std::uint64_t(INT64_MAX) ? std::nullopt
                                                                 : std::optional(count.get<std::int64_t>());
  }
  const auto value = count.get<std::int64_t>();
  return value < 0 ? std::nullopt : std::optional(value);
}

// Also true for a table without rows, because all_of holds on an empty range. Points that consist
// of blanks count as not entered.
bool no_points_yet(const SetBandTable& table) {
  return std::all_of(table.rows().begin(), table.rows().end(),
                     [](const rule_models::SetBandRow& r) { return common::strip(r.points_text).empty(); });
}

// The fixed preset of a band table's domain, or absent when it has none.
std::optional<presets::Bands> fixed_bands(const BandTable& table) {
  // The transform is looked at before the column. The popularity column under a rank transform
  // therefore gets the rank bands, and its own bands apply only when there is no transform kind at
  // all.
  const std::optional<std::string> kind = builder_core::transform_kind(table.transform);
  if (kind == builder_core::TRANSFORM_RANK) return presets::rank_bands();
  if (kind == builder_core::TRANSFORM_ZSCORE) return presets::zscore_bands();
  if (!kind && table.col == PRESET_POPULARITY_COLUMN) return presets::popularity_bands();
  return std::nullopt;
}

// Both preset_initial and the page's pending note depend on this test indirectly: a column refused
// here never gets a pending token, so its table stays empty until rows are entered.
bool skips_database_preset(std::string_view col) {
  return std::find(PRESET_SKIP_COLUMNS.begin(), PRESET_SKIP_COLUMNS.end(), col) != PRESET_SKIP_COLUMNS.end() ||
         engine::is_index_column(col);
}

// A preset answer's bands: 1 to 20 records with lo, hi and points.
bool well_formed(const json& bands) {
  // Only the shape is tested: the three keys must be present, but their values may be of any JSON
  // type. s_apply_preset turns them into editor text with text_form afterwards.
  if (!bands.is_array() || bands.empty() || bands.size() > LIMIT_BANDS_PER_TABLE) return false;
  return std::all_of(bands.begin(), bands.end(), [](const json& band) {
    return band.is_object() && band.contains("lo") && band.contains("hi") && band.contains("points");
  });
}

}  // namespace

// --- Callbacks ----------------------------------------------------------------------

std::string_view remain_phase_text(RemainPhase phase) {
  // There is no default label, so a compiler can warn when a new phase is added without a text.
  // The return after the switch serves values outside the enumerators.
  switch (phase) {
    case RemainPhase::off: return remain_sql::STATE_OFF;
    case RemainPhase::computing: return remain_sql::STATE_COMPUTING;
    case RemainPhase::ready: return remain_sql::STATE_READY;
    case RemainPhase::unavailable: return remain_sql::STATE_UNAVAILABLE;
  }
  return remain_sql::STATE_OFF;
}

// The first callback attached to a slot stays. A later call fills only the slots that are still
// empty, so attaching an empty callback leaves its slot open for the next call.
void EditSession::attach_providers(Providers providers) {
  const Lock lock = hold();
  if (!providers_.preset) providers_.preset = std::move(providers.preset);
  if (!providers_.remain) providers_.remain = std::move(providers.remain);
  if (!providers_.factor) providers_.factor = std::move(providers.factor);
}

// --- Remaining races ------------------------------------------------------------------

std::optional<std::string> EditSession::_race_hash() const {
  // Warnings do not stop the hash; one issue of severity "error" does. An absent result therefore
  // means that the tree cannot be counted, and callers use it as a validity test as well as an
  // identity.
  const ConditionTree& tree = bundle_.race_tree;
  const std::vector<Issue> issues = tree.validate();
  if (std::any_of(issues.begin(), issues.end(), [](const Issue& i) { return i.severity == "error"; })) {
    return std::nullopt;
  }
  return remain_sql::tree_hash(tree.to_tree());
}

// Starts a count for the present race tree, or records why there is none. It takes no lock itself,
// and remain_request calls it with the lock held. The order is: validity, same-tree shortcut,
// callback, statement, then token. A step that fails leaves no pending token, so s_apply_remain
// refuses an answer still on its way for an earlier tree.
void EditSession::remain_trigger(bool forced) {
  RemainState& remain = requests_.remain;
  const std::optional<std::string> hash = _race_hash();
  if (!hash) {
    requests_.remain_pending.reset();
    remain = RemainState{RemainPhase::unavailable, std::nullopt, std::nullopt};
    return;
  }
  // Only a running or finished count is reused. From off or unavailable an unforced call tries
  // again even for the same tree, and a forced call always goes on to a new request.
  if (!forced && remain.hash == hash &&
      (remain.state == RemainPhase::computing || remain.state == RemainPhase::ready)) {
    return;  // the same tree is being or has been counted
  }
  // The old number is cleared before anything below can return early, so a count of the former
  // tree is not left standing beside the new hash.
  remain.hash = hash;
  remain.count.reset();
  const auto unavailable = [&] {
    requests_.remain_pending.reset();
    remain.state = RemainPhase::unavailable;
  };
  // Without a callback the phase is off and not unavailable: the tree itself is valid, there is
  // just nothing to count it.
  if (!providers_.remain) {
    requests_.remain_pending.reset();
    remain.state = RemainPhase::off;
    return;
  }
  remain_sql::Query query;
  std::vector<common::sqlite::Value> params;
  // Both steps run before a token is issued. A refused tree or value thus leaves the counter
  // unchanged, which remain_request reads as "nothing was asked".
  try {
    query = remain_sql::count_sql(bundle_.race_tree.to_tree(), meta_);
    params = remain_sql::bound_values(query.second);
  } catch (const remain_sql::RemainReject&) {
    unavailable();
    return;
  } catch (const common::ValueError&) {
    unavailable();  // a value no statement can bind
    return;
  }
  // The counter only moves up, so a newer request outdates the older one. After requests 4 and 5
  // only 5 is pending, and an answer carrying 4 is turned away.
  const std::int64_t token = ++requests_.remain_counter;
  // The token and phase are in place before the callback runs. The catch block can then undo them,
  // and an answer that comes back at once would find its token.
  requests_.remain_pending = std::make_pair(token, *hash);
  remain.state = RemainPhase::computing;
  try {
    providers_.remain(RemainRequest{std::move(query.first), std::move(params), token, *hash});
  } catch (...) {
    unavailable();  // a failed request never fails the edit
  }
}

// Forces a recount and tells whether a request is really under way. With the counter at 4, a
// queued request gives counter 5 and pending token 5, hence true. An invalid tree leaves 4, and a
// callback that throws leaves 5 with nothing pending; both give false.
bool EditSession::remain_request() {
  const Lock lock = hold();
  const std::int64_t before = requests_.remain_counter;
  remain_trigger(true);
  return requests_.remain_counter != before && requests_.remain_pending &&
         requests_.remain_pending->first == requests_.remain_counter;
}

bool EditSession::s_apply_remain(const json& token, const json& count) {
  const Lock lock = hold();
  const std::optional<std::int64_t> given = token_of(token);
  // A wrong or late token returns without touching the phase, so the answer to an outdated request
  // does not disturb the one still computing.
  if (!given || !requests_.remain_pending || requests_.remain_pending->first != *given) return false;
  // Copied before the reset, because the reset destroys the pair that holds the text.
  const std::string asked = requests_.remain_pending->second;
  requests_.remain_pending.reset();
  RemainState& remain = requests_.remain;
  const std::optional<std::int64_t> taken = count_of(count);
  // The token is spent by now, whatever follows. The tree is hashed again, since it may have been
  // edited while the count ran. An absent hash differs from the asked one too, so a tree that has
  // become invalid also ends here, as does a count of -1 or 3.5.
  if (_race_hash() != asked || !taken) {
    remain.state = RemainPhase::unavailable;
    remain.count.reset();
    return false;
  }
  remain.state = RemainPhase::ready;
  remain.count = taken;
  return true;
}

// --- Presets -----------------------------------------------------------------------

void EditSession::preset_initial(const std::string& tid) {
  // No answer for the table's former column or transform is waited for.
  preset_drop(tid);
  // Fills a new or changed table with starting rows. Set tables and columns with a fixed preset
  // are served at once; other interval tables wait for s_apply_preset. Rows or points that are
  // already there are left as they are.
  const auto& tables = bundle_.score.tables();
  // An unknown tid ends here, after its pending requests were dropped. The lookup of the model
  // below thus runs only for a table that is in the list.
  if (std::none_of(tables.begin(), tables.end(), [&](const auto& e) { return e.tid == tid; })) return;
  // A reference into the bundle: the rows and points set below go straight into the session's own
  // table.
  rule_models::TableModel& model = bundle_.score.model_of(tid);
  const std::string flat(presets::FLAT_POINTS);

  if (auto* set = std::get_if<SetBandTable>(&model)) {
    // A bool table is judged by its points, as its rows can exist before anything is entered: one
    // row with points keeps the whole table untouched. Other set tables are judged by their rows
    // and get them from the candidates, so without candidates nothing is done.
    if (rule_models::editor_kind(set->col_type) == "bool") {
      if (!no_points_yet(*set)) return;
      for (const std::string& rid : set->order()) set->set_points(rid, flat);
    } else {
      if (!set->rows().empty() || set->candidates.empty()) return;
      for (presets::CategoryRow& row : presets::category_rows(set->candidates)) {
        set->add_row(std::move(row.values), std::move(row.points));
      }
    }
    // Reached by both branches above. Values outside the rows get the same flat points as the rows
    // of a bool table.
    set->else_points = flat;
    requests_.preset_applied.insert(tid);
    return;
  }

  // Set tables have returned above, so the model must hold the interval kind here. std::get throws
  // if a further kind is ever added to the variant without a branch of its own.
  auto& band = std::get<BandTable>(model);
  if (!band.rows().empty()) return;
  if (const std::optional<presets::Bands> fixed = fixed_bands(band)) {
    for (const presets::Band& b : *fixed) band.add_row(b.lo, b.hi, b.points);
    requests_.preset_applied.insert(tid);
    return;
  }
  // A transformed column that found no fixed bands stops here, since the request names only the
  // raw column and has no place for a transform.
  if (builder_core::transform_kind(band.transform) || skips_database_preset(band.col) || !providers_.preset) return;
  const std::int64_t token = ++requests_.preset_counter;
  // The token is recorded before the callback is called, with the column and the absent transform
  // kind as they are now. s_apply_preset compares both again, so a transform chosen in the
  // meantime makes the answer void.
  requests_.presets[token] = PendingPreset{tid, band.col, std::nullopt};
  try {
    providers_.preset(PresetRequest{band.col, tid, token});
  } catch (...) {
    requests_.presets.erase(token);  // the table simply stays without bands
  }
}

// Cancels by forgetting: a request already queued still runs, but its answer finds no token.
// Removing the applied mark as well lets the snapshot show the pending note again for a new
// request.
void EditSession::preset_drop(const std::string& tid) {
  std::erase_if(requests_.presets, [&](const auto& entry) { return entry.second.tid == tid; });
  requests_.preset_applied.erase(tid);
}

// The counter is left alone on purpose of uniqueness: were it reset, a late answer could carry the
// same number as a new request and be taken for it.
void EditSession::drop_presets() {
  requests_.presets.clear();
  requests_.preset_applied.clear();
}

// Takes a preset answer only if the table is still the one that was asked for: same tid, same
// column, same transform kind and still no rows. Every refusal returns false and leaves the table
// unchanged, but a known token is used up all the same.
bool EditSession::s_apply_preset(const std::string& tid, const json& token, const json& bands,
                                 const json& else_points) {
  const Lock lock = hold();
  const std::optional<std::int64_t> given = token_of(token);
  const auto pending = given ? requests_.presets.find(*given) : requests_.presets.end();
  if (pending == requests_.presets.end()) return false;
  // A copy, because the erase on the next line invalidates the iterator and the record behind it.
  const PendingPreset asked = pending->second;
  requests_.presets.erase(pending);  // the answer has used its token, whatever follows

  if (!bands.is_array() || bands.empty()) return false;  // a cancellation
  const auto& tables = bundle_.score.tables();
  if (tid != asked.tid || std::none_of(tables.begin(), tables.end(), [&](const auto& e) { return e.tid == tid; })) {
    return false;
  }
  auto* band = std::get_if<BandTable>(&bundle_.score.model_of(tid));
  // Rows entered while the request was running win over the preset. A set table under this tid, or
  // another column, refuses the answer too.
  if (band == nullptr || band->col != asked.col || !band->rows().empty()) return false;
  if (builder_core::transform_kind(band->transform) != asked.transform_kind) return false;
  // All records are checked before the first row is added. A bad third band would otherwise leave
  // a table with two rows, which later answers would then refuse to fill.
  if (!well_formed(bands)) return false;

  for (const json& b : bands) {
    band->add_row(screens::wording::text_form(b["lo"]), screens::wording::text_form(b["hi"]),
                  screens::wording::text_form(b["points"]));
  }
  // A null leaves the table's present points for the rest of the values; only a given value
  // replaces them.
  if (!else_points.is_null()) band->else_points = screens::wording::text_form(else_points);
  requests_.preset_applied.insert(tid);
  // The answer changes the rule after the edit that caused it, so the session has to be marked
  // unsaved here again.
  current_.dirty = true;
  return true;
}

// --- Per-value statistics ---------------------------------------------------------------

namespace {

namespace factor = screens::factor;
namespace fs = std::filesystem;

// Columns with this prefix depend on the training parameters. For them alone the parameters enter
// the cache key.
constexpr std::string_view WORKOUT_PREFIX = "training_";
constexpr std::string_view NOT_ELIGIBLE_DETAIL = "値ごとの成績を出せない行: ";

bool workout_column(std::string_view col) { return col.starts_with(WORKOUT_PREFIX); }

// Called for its effect of loading: the table itself is not returned, and an exception becomes a
// plain false for _factor_ok.
bool bins_loaded() {
  try {
    factor::load_bins();
    return true;
  } catch (const std::exception&) {
    return false;  // a broken bins table offers the popup on no row
  }
}

// The item positions from the root down to a node.
factor::TreePath path_of(const ConditionTree& tree, const std::string& nid) {
  // Climbs from the node and puts each position in front of the ones found so far. For the second
  // item of a group that is the third item of the root, 1 is inserted first and then 2, giving [2,
  // 1]. The root itself gives an empty path.
  factor::TreePath out;
  std::string at = nid;
  while (const std::optional<std::string> parent = tree.parent_of(at)) {
    const std::vector<std::string> items = tree.items_of(*parent);
    out.insert(out.begin(), std::find(items.begin(), items.end(), at) - items.begin());
    at = *parent;
  }
  return out;
}

// The stage-1 tree in its canonical order (value lists sorted, the items of
// every group too), which the lines follow; as written when it has no
// canonical form (the popup is then unavailable anyway).
json canonical_race_tree(const json& tree) {
  // The canonical form is defined for rule elements, so the tree is wrapped as race_cond and taken
  // out again afterwards.
  try {
    return engine::canonicalize_elements(json{{"race_cond", tree}}).at("race_cond");
  } catch (const engine::RuleReject&) {
    return tree;
  } catch (const common::ValueError&) {
    return tree;  // a text that is no UTF-8
  }
}

// The fixed filter lines of a canonical stage-1 tree.
json filter_lines(const json& tree, const engine::ColumnMeta& meta) {
  // The five keys exist from the start, so a tree without a matching condition still gives empty
  // lists and a zero.
  json out = {{"track", json::array()}, {"distance", json::array()}, {"course", json::array()},
              {"class", json::array()}, {"other", 0}};
  static const std::map<std::string, std::string, std::less<>> KEY_OF = {
      {"track_kind", "track"}, {"distance", "distance"}, {"course_code", "course"}, {"class_code", "class"}};
  for (const json* leaf : engine::walk_cond_leaves(tree)) {
    const std::string col = leaf->value("col", "");
    // A date condition is neither listed nor counted under other. The request carries its period
    // separately, as the span.
    if (col == "date") continue;
    const auto key = KEY_OF.find(col);
    if (key == KEY_OF.end()) {
      // Conditions on other columns are only counted, not described.
      out["other"] = out["other"].get<std::int64_t>() + 1;
      continue;
    }
    const engine::ColumnMetaRow* row = meta.by_logical(col);
    const std::optional<std::string_view> type =
        row ? std::optional<std::string_view>(row->col_type) : std::nullopt;
    const std::string cmp = leaf->value("cmp", "");
    std::vector<std::string> texts;
    // An interval becomes a single text, such as 1200〜1600 for lo 1200 and hi 1600, and does not
    // go through the value labels.
    if (cmp == "between") {
      texts.push_back(screens::wording::text_form(leaf->value("lo", json())) + "〜" +
                      screens::wording::text_form(leaf->value("hi", json())));
    } else {
      std::vector<std::string> codes;
      // A single value is wrapped into a list, so that it shares the path of "in" through
      // value_labels.
      const json values = cmp == "in" ? leaf->value("values", json::array()) : json::array({leaf->value("value", json())});
      for (const json& v : values) codes.push_back(screens::wording::text_form(v));
      texts = value_labels(col, codes, type);
    }
    for (std::string& text : texts) out[key->second].push_back(std::move(text));
  }
  return out;
}

// The cache key's writing: sorted keys, non-ASCII as is, ", " and ": ".
std::string key_text(const json& value) {
  common::WriteOptions options;
  options.item_separator = ", ";
  options.key_separator = ": ";
  return common::write_json(value, options);
}

// The codes of a category row's current choice.
std::vector<std::string> initial_codes(const builder_core::CondRow& row) {
  // An "in" row is read from its list text, any other row from its single value. An operand that
  // parses to null contributes no code, so an empty row gives an empty list.
  std::vector<std::string> out;
  if (row.cmp == "in") {
    for (const json& code : builder_core::parse_operand_list(row.col_type, row.values)) {
      out.push_back(screens::wording::text_form(code));
    }
  } else {
    const json value = builder_core::parse_operand(row.col_type, row.value);
    // Truth values are written out here as the words true and false and do not pass through
    // text_form.
    if (value.is_boolean()) {
      out.emplace_back(value.get<bool>() ? "true" : "false");
    } else if (!value.is_null()) {
      out.push_back(screens::wording::text_form(value));
    }
  }
  // Repeated codes are dropped and the first place is kept: 3, 1, 3 becomes 3, 1. The loop
  // compares against the result so far, which also preserves the order.
  std::vector<std::string> unique;
  for (std::string& code : out) {
    if (std::find(unique.begin(), unique.end(), code) == unique.end()) unique.push_back(std::move(code));
  }
  return unique;
}

// A value that is not a string reads as the empty text, so callers need no type test before
// comparing or sorting.
std::string text_at(const json& record, const char* key) {
  const json& value = common::member(record, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A registry row of an index file the numbers read, with its checked
// declarations when it is registered.
struct IndexRow {
  json row;
  // Absent for an index column that has no declaration; the row then carries just the id and an
  // empty path.
  std::optional<engine::IndexMeta> meta;
};

// Sorted by id, the first of each id kept.
std::vector<IndexRow> by_id(std::vector<IndexRow> rows) {
  // The sort has to be stable: with equal ids the row that came first stays first, and it is the
  // one kept below. factor_request relies on this by putting the row's own file ahead of the
  // others.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const IndexRow& a, const IndexRow& b) { return text_at(a.row, "id") < text_at(b.row, "id"); });
  std::vector<IndexRow> out;
  std::set<std::string> ids;
  for (IndexRow& r : rows) {
    if (ids.insert(text_at(r.row, "id")).second) out.push_back(std::move(r));
  }
  return out;
}

json rows_of(const std::vector<IndexRow>& rows) {
  json out = json::array();
  for (const IndexRow& r : rows) out.push_back(r.row);
  return out;
}

// The path and id get fields of their own, while the declaration receives just the four listed
// keys. A key missing from the row stays missing there and is not written as null.
FactorIndexFile index_file(const json& row, std::optional<engine::IndexMeta> meta) {
  FactorIndexFile out{text_at(row, "id"), text_at(row, "csv_path"), json::object(), std::move(meta)};
  for (const char* key : {"id", "name", "direction", "sentinel_values"}) {
    if (row.contains(key)) out.declaration[key] = row[key];
  }
  return out;
}

// A token as the page sends it: an integer that fits 64 bits.
std::optional<std::int64_t> integer_token(const json& token) {
  // Stricter than token_of: the text "7" is not accepted here, as the answer is matched to its
  // popup by the number.
  if (!token.is_number_integer()) return std::nullopt;
  if (token.is_number_unsigned() && token.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
  return token.get<std::int64_t>();
}

// The columns of referenced_columns() by part.
engine::ReferencedColumns referenced_of(const json& refs) {
  engine::ReferencedColumns out;
  // Each part name is paired with the list it fills inside the result, so one loop serves all
  // four. A part that is no array leaves its list empty, and entries that are no strings are
  // skipped.
  for (const auto& [part, list] : std::vector<std::pair<const char*, std::vector<std::string>*>>{
           {"race_cond", &out.race_cond}, {"filter", &out.filter}, {"score", &out.score}, {"rank_key", &out.rank_key}}) {
    const json& columns = common::member(refs, part);
    if (!columns.is_array()) continue;
    for (const json& c : columns) {
      if (c.is_string()) list->push_back(c.get<std::string>());
    }
  }
  return out;
}

// The hold-out of canonical elements' `oos`.
engine::HoldOut hold_out_of(const json& oos) {
  engine::HoldOut out;
  const json& pct = common::member(oos, "holdout_pct");
  if (pct.is_number_integer()) out.holdout_pct = pct.get<std::int64_t>();
  const json& exclude = common::member(oos, "exclude");
  if (exclude.is_string()) {
    out.exclude = exclude.get<std::string>();
    // The months come from the engine's table. A word that is not in it is still passed on, but
    // without months.
    for (const auto& [word, months] : engine::OOS_EXCLUDE_MONTHS) {
      if (word == *out.exclude) out.exclude_months = months;
    }
  }
  return out;
}

}  // namespace

// Decides whether a row can open the popup; node_record shows the button by it and factor_request
// refuses by it. Category columns need a listed comparison and no transform. Other columns need
// "between" and a set of bins: the index file's usability decides for raw index columns, and the
// bins table for the rest.
bool EditSession::_factor_ok(const builder_core::CondRow& row) const {
  if (!row.col || row.col->empty()) return false;
  const std::string& col = *row.col;
  const engine::ColumnMetaRow* meta_row = meta_.by_logical(col);
  try {
    if (factor::cat_target_ok(meta_row)) {
      const std::vector<std::string> cmps = factor::cat_cmps(meta_row);
      return std::find(cmps.begin(), cmps.end(), row.cmp) != cmps.end() && row.transform.is_null() && bins_loaded();
    }
    if (row.cmp != "between" || !factor::target_ok(meta_row) || !bins_loaded()) return false;
    // With a transform both sets of bins must exist, the one for the transformed scale and the one
    // for the raw column. Workout and index columns are turned away before either lookup.
    if (!row.transform.is_null()) {
      return !workout_column(col) && !engine::is_index_column(col) &&
             screens::factor::bins_scale_for(col, row.transform, nullptr, &meta_).first != nullptr &&
             factor::bins_for(col) != nullptr;
    }
    if (engine::is_index_column(col)) return _index_usable(col);
    return factor::bins_for(col) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

// Judges the stage-2 conditions that remain when this row is taken out: how many there are,
// whether they can be applied to the numbers, and whether they are. The checks run from cheap to
// costly, ending with a trial compile, and each failure leaves its own reason. The count n is set
// in all cases.
EditSession::OthersJudgement EditSession::_judge_others(const std::string& nid, const json& others) const {
  OthersJudgement out;
  factor::OthersJudged& judged = out.others.judged;
  const ConditionTree& tree = bundle_.filter_tree;
  const json stage2 = tree.to_tree();
  const factor::TreePath path = path_of(tree, nid);
  const json rest = factor::filter_without(stage2, path);
  judged.n = static_cast<std::int64_t>(factor::count_leaves(rest));
  if (judged.n == 0) return out;
  if (factor::or_row(stage2, path)) {
    judged.state = factor::STATE_UNAVAILABLE;
    judged.reason = factor::REASON_OR;
    return out;
  }
  std::vector<IndexDeclaration> index_rows;
  std::vector<engine::IndexMeta> metas;
  // An index column used by several conditions is declared to the compiler once. Conditions on
  // columns that are not index columns need no declaration and are passed over.
  std::set<std::string> seen;
  for (const std::string& col : factor::leaf_columns(rest)) {
    if (!engine::is_index_column(col) || !seen.insert(col).second) continue;
    std::optional<IndexDeclaration> declared = index_declaration(col);
    if (!declared) {
      judged.state = factor::STATE_UNAVAILABLE;
      judged.reason = factor::REASON_INDEX;
      return out;
    }
    // The declarations are copied out before the next line moves the whole record away.
    metas.push_back(declared->meta);
    index_rows.push_back(std::move(*declared));
  }
  out.index_rows = std::move(index_rows);
  const json rule = {{"rule_format", engine::RULE_FORMAT},
                     {"elements", screens::factor::judge_elements(bundle_.race_tree.to_tree(), rest)}};
  try {
    const engine::CompiledRule compiled = engine::compile_rule(rule, engine::CompileContext(metas), &meta_);
    const json& filter = compiled.canonical_elements.at("filter");
    const std::vector<std::string> cols = factor::leaf_columns(filter);
    // Only the JSON value false switches the other conditions off; null, as from a page that sent
    // no choice, applies them.
    out.others.apply = !(others == false);
    out.others.rule = json{{"rule_format", engine::RULE_FORMAT}, {"elements", compiled.canonical_elements}};
    out.others.reads_workouts =
        std::any_of(cols.begin(), cols.end(), [](const std::string& c) { return workout_column(c); });
    // Set even when the choice is off: it says that the conditions compile, while the state says
    // whether they are in use.
    judged.can_apply = true;
    judged.state = out.others.apply ? factor::STATE_APPLIED : factor::STATE_NOT_APPLIED;
    // The compiler's canonical text, so that two writings with the same canonical form share one
    // cache key. It is filled in for a choice that is off as well, but cache_key then leaves it
    // out.
    out.filter_json = common::canonical_json(filter);
  } catch (const engine::RuleReject&) {
    judged.state = factor::STATE_UNAVAILABLE;
    judged.reason = factor::REASON_INCOMPLETE;
  }
  return out;
}

// Describes each index file by its contents and declarations, so a replaced file or a changed
// direction leads to a new cache key.
json EditSession::_index_identity(const json& index_rows) const {
  json out = json::array();
  for (const json& row : index_rows) {
    const std::string csv = row.value("csv_path", "");
    json identity = nullptr;
    try {
      // Thrown only to reach the handler below, which gives a row without a path the same null
      // identity as an unreadable file.
      if (csv.empty()) throw common::ValueError("no file");
      const auto size = static_cast<std::int64_t>(fs::file_size(csv));
      const std::int64_t time = common::mtime_ns(csv);
      IndexDigest& last = caches_.index_csv_digest;
      // The file is read and hashed again only when its path, size or time differs from the last
      // one. The cache holds a single file: with two files A and B it ends on B, so the next call
      // hashes both again.
      if (last.path != csv || last.size != size || last.mtime_ns != time || last.sha256.empty()) {
        last = IndexDigest{csv, size, time, common::sha256_hex(common::read_file(csv))};
      }
      identity = {size, time, last.sha256};
    } catch (const std::exception&) {
      identity = nullptr;  // an unreadable file has no identity
    }
    // One five-part list per row, in the order of the rows. The order becomes part of the key,
    // which is why callers pass rows sorted by id.
    out.push_back({row.value("id", ""), csv, row.value("direction", ""), row.value("name", ""), identity});
  }
  return out;
}

std::optional<EditSession::FilterRowColumn> EditSession::filter_row_column(const std::string& nid) const {
  // A group and an unknown nid both give no result. A condition whose column is not chosen yet
  // gives an empty column name.
  const Lock lock = hold();
  try {
    const auto* row = std::get_if<builder_core::CondRow>(&bundle_.filter_tree.node(nid));
    if (row == nullptr) return std::nullopt;
    return FilterRowColumn{row->col.value_or(""), row->transform};
  } catch (const common::KeyError&) {
    return std::nullopt;
  }
}

ordered_json EditSession::factor_request(const std::string& nid, const json& token, const json& span,
                                         const json& others, const engine::TrainingParams& training,
                                         const json& pick) {
  // Checks the row and the rule, gathers everything the numbers depend on, and hands one request
  // to the callback. A row that is not eligible throws. An incomplete rule or a missing callback
  // returns a normal answer in the state unavailable. Otherwise the answer says computing, and the
  // numbers come later under the page's token.
  const Lock lock = hold();
  const ConditionTree& tree = bundle_.filter_tree;
  const builder_core::CondRow* row = nullptr;
  try {
    row = std::get_if<builder_core::CondRow>(&tree.node(nid));
  } catch (const common::KeyError&) {
    row = nullptr;
  }
  if (row == nullptr || !_factor_ok(*row)) {
    throw UIReject("UI_BAD_FIELD", std::string(NOT_ELIGIBLE_DETAIL) + engine::literal(json(nid)));
  }
  const std::string col = *row->col;
  const ColumnChoice* own = tree.column(col);
  const std::string col_label = column_label(index_registry_, col, own);
  const json race_tree = bundle_.race_tree.to_tree();
  const json filters = filter_lines(canonical_race_tree(race_tree), meta_);
  const json transform = row->transform;
  // Used for the computing state as well as for unavailable: the payload is the same shape without
  // numbers, and state and text tell the two apart.
  const auto answer = [&](std::string_view state, std::string_view text,
                          const std::optional<ordered_json>& view = std::nullopt) {
    ordered_json out = ordered_json::object();
    out["ok"] = true;
    out["state"] = state;
    out["payload"] = factor::unavailable_payload(token, nid, col, col_label, text, filters, "", view, transform);
    return out;
  };
  const auto unavailable = [&](std::string_view text) { return answer(factor::STATE_UNAVAILABLE, text); };

  // The hash is used here only as a test that the tree has no errors. The hash for the key is
  // taken further down.
  if (!_race_hash()) return unavailable(screens::wording::FS_RACE_COND_INCOMPLETE);
  remain_sql::Query race;
  try {
    race = remain_sql::race_ids_sql(race_tree, meta_);
  } catch (const remain_sql::RemainReject&) {
    return unavailable(screens::wording::FS_RACE_COND_INCOMPLETE);
  }
  // Anything but a list of exactly two texts yields empty dates. A span with one date therefore
  // fails for both ends and asks for the period.
  const auto date_at = [&](std::size_t i) {
    return span.is_array() && span.size() == 2 && span[i].is_string() ? span[i].get<std::string>() : std::string();
  };
  const std::string first = date_at(0);
  const std::string last = date_at(1);
  if (first.empty() || last.empty()) return unavailable(screens::wording::FS_RACE_DATE_REQUIRED);
  json elements;
  json refs;
  try {
    // The whole rule has to assemble, not just this row, because the hold-out and the referenced
    // columns are taken from its canonical elements.
    elements = engine::canonicalize_elements(rule_models::assemble_from_models(bundle_));
    refs = engine::referenced_columns(elements);
  } catch (const std::exception&) {
    return unavailable(screens::wording::FS_RULE_INCOMPLETE);
  }
  // Tested after the rule's own checks, so an incomplete rule is reported as such even when there
  // is no source.
  if (!providers_.factor) return unavailable(*screens::wording::FS_REASON.find("error"));

  const std::string trn = engine::canonical_text(training);
  const OthersJudgement judged = _judge_others(nid, others);
  const bool applied = judged.others.judged.state == factor::STATE_APPLIED;
  const std::optional<ColumnChoice> domain = builder_core::choice_for_bands(own, transform);
  // Null for other columns, so a change of the training parameters does not outdate their cached
  // numbers.
  const json training_key = workout_column(col) ? json(trn) : json(nullptr);

  // The index files read: the row's own, and the other conditions' when
  // they are applied, by id.
  std::vector<IndexRow> own_rows;
  if (engine::is_index_column(col)) {
    if (const std::optional<IndexDeclaration> declared = index_declaration(col)) {
      own_rows.push_back({declared->row, declared->meta});
    } else {
      own_rows.push_back({json{{"id", col}, {"csv_path", ""}}, std::nullopt});
    }
  }
  // The row's own file goes first, so by_id keeps it if another condition reads the same index.
  std::vector<IndexRow> index_rows = own_rows;
  if (applied) {
    for (const IndexDeclaration& declared : judged.index_rows) index_rows.push_back({declared.row, declared.meta});
  }
  index_rows = by_id(std::move(index_rows));
  const json identity = _index_identity(rows_of(index_rows));
  // Without the other conditions the rows are the row's own: one identity serves.
  const json own_identity = applied ? _index_identity(rows_of(by_id(own_rows))) : identity;
  const std::string hash = remain_sql::tree_hash(race_tree);
  const json period = json::array({first, last});
  const json oos = elements.contains("oos") && elements["oos"].is_object() ? elements["oos"] : json::object();
  const json filter_key = judged.filter_json ? json(*judged.filter_json) : json(nullptr);
  const json others_training = judged.others.reads_workouts ? json(trn) : json(nullptr);
  // The key lists what the numbers depend on. The row's own limits are not in it, so moving them
  // keeps the key. Without the other conditions their filter and training become null but keep
  // their places, so the parts stay aligned.
  const auto cache_key = [&](bool with_others, const json& ids) {
    return key_text(json::array({hash, period, refs, oos, col, with_others, with_others ? filter_key : json(nullptr),
                                 with_others ? others_training : json(nullptr), transform, training_key, ids}));
  };

  // The answer finds its popup by the token: without an integer one no
  // source takes the request.
  const std::optional<std::int64_t> asked = integer_token(token);
  // Thrown only when everything else is in order; the unavailable answers above are given for any
  // token.
  if (!asked) throw common::LookupError("the factor source did not take the request");
  FactorRequest request;
  request.token = *asked;
  request.key = cache_key(applied, identity);
  request.index_key = common::event_json(identity);
  request.nid = nid;
  request.col = col;
  request.col_label = col_label;
  request.unit = domain ? domain->unit : "";
  request.lo_text = row->lo;
  request.hi_text = row->hi;
  request.filters = filters;
  request.transform = transform;
  request.within_race = engine::transform_of(json{{"transform", transform}});
  request.race_sql = race.first;
  request.race_params = race.second;
  request.span = {first, last};
  request.refs = referenced_of(refs);
  request.oos = hold_out_of(oos);
  request.others = judged.others;
  // The declarations are moved out here. The identities were computed before from the same rows,
  // and index_rows is not read again.
  for (IndexRow& r : index_rows) request.index_files.push_back(index_file(r.row, std::move(r.meta)));
  request.training = training;
  const engine::ColumnMetaRow* meta_row = meta_.by_logical(col);
  if (factor::cat_target_ok(meta_row)) {
    const std::vector<std::string> initial = initial_codes(*row);
    std::vector<std::optional<std::string>> chosen;
    // No pick means the row's present choice. A pick that is neither null nor a list leaves the
    // choice empty, and a null inside a list is passed on as an absent code for cat_order to
    // handle.
    if (pick.is_null()) {
      chosen.assign(initial.begin(), initial.end());
    } else if (pick.is_array()) {
      for (const json& code : pick) chosen.push_back(code.is_null() ? std::nullopt : std::optional(screens::wording::text_form(code)));
    }
    std::vector<std::string> shown = factor::cat_order(chosen, rule_models::candidates_for(col, meta_row->col_type));
    // "eq" takes one value, so after ordering only the first code is kept.
    if (row->cmp == "eq" && shown.size() > 1) shown.resize(1);
    const std::string field = row->cmp == "in" ? "values" : "value";
    std::string joined;
    for (const std::string& code : shown) joined += (joined.empty() ? "" : ",") + code;
    FactorCategory category;
    category.cmp = row->cmp;
    category.initial = initial;
    category.pick = shown;
    // With nothing chosen there is no edit to apply. Otherwise the codes are joined by commas, for
    // example "1,3", and written to the field that the comparison uses.
    if (!shown.empty()) category.apply = factor::FieldEdit{field, joined};
    // Undo restores the row's text exactly as it stands now, not the parsed and deduplicated
    // codes.
    category.undo = {field, row->cmp == "in" ? row->values : row->value};
    // The key of the same numbers without the other conditions, so it uses the identity of the
    // row's own file alone.
    category.key_skip = cache_key(false, own_identity);
    request.category = std::move(category);
  }
  // Called with the lock still held, and not guarded: unlike in remain_trigger, an exception goes
  // on to the caller and no computing answer is returned.
  providers_.factor(request);
  return answer("computing", screens::wording::REMAIN_COMPUTING, factor::others_view(judged.others.judged));
}

}  // namespace trv::screens::edit_session

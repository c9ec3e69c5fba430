// The session's background requests: preset quantiles, remaining-race counts
// and per-value statistics, issued through the callbacks the page API
// attaches. A callback only queues work; its answer comes back as a page
// operation that is taken only for the pending token and unchanged inputs.

#include <algorithm>
#include <array>
#include <charconv>

#include "common/text.hpp"
#include "engine/rules/rule_elements.hpp"
#include "gui_core/remain_sql.hpp"
#include "poc_ui/edit_session.hpp"
#include "poc_ui/score_presets.hpp"

namespace trv::poc_ui::edit_session {

namespace remain_sql = gui_core::remain_sql;
using rule_models::BandTable;
using rule_models::SetBandTable;

namespace {

// Raw columns that get no preset from the database.
constexpr std::array<std::string_view, 3> PRESET_SKIP_COLUMNS{"tansho_odds_x10", "fukusho_odds_low_x10",
                                                              "index_x1000"};
// The one raw column whose preset is fixed.
constexpr std::string_view PRESET_POPULARITY_COLUMN = "popularity_at_sale";
constexpr std::size_t LIMIT_BANDS_PER_TABLE = engine::LIMIT_BANDS_PER_TABLE;

// A token as the page sends it back: an integer or the decimal text of one
// (a truth value or a fraction is no token).
std::optional<std::int64_t> token_of(const json& token) {
  if (token.is_boolean()) return std::nullopt;
  if (token.is_number_integer()) {
    // JSON can hold unsigned values beyond the signed range; 9223372036854775808 would turn
    // negative in the conversion below, so it is refused first.
    if (token.is_number_unsigned() && token.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    return token.get<std::int64_t>();
  }
  if (!token.is_string()) return std::nullopt;
  const std::string text = common::strip(token.get_ref<const std::string&>());
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars stops at the first character that is no digit, hence the test of `ptr` against the
  // end: "12.5" stops at the point and is refused, while " 7 " is already stripped and gives 7.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// A count of at least 0; a truth value, a fraction or a negative number is none.
std::optional<std::int64_t> count_of(const json& count) {
  // True for signed and unsigned integers alike, which are then range-checked separately: 0 is a
  // count, -1 is not, and 3.0 is stored as a fraction and fails here.
  if (!count.is_number_integer()) return std::nullopt;
  if (count.is_number_unsigned()) {
    return count.get<std::uint64_t>() > std::uint64_t(INT64_MAX) ? std::nullopt
                                                                 : std::optional(count.get<std::int64_t>());
  }
  const auto value = count.get<std::int64_t>();
  return value < 0 ? std::nullopt : std::optional(value);
}

// Blank text counts as no points, and a table without rows answers true.
bool no_points_yet(const SetBandTable& table) {
  return std::all_of(table.rows().begin(), table.rows().end(),
                     [](const rule_models::SetBandRow& r) { return common::strip(r.points_text).empty(); });
}

// The fixed preset of a band table's domain, or absent when it has none.
std::optional<presets::Bands> fixed_bands(const BandTable& table) {
  // The transform is looked at before the column, so a popularity column under a rank transform
  // gets the rank bands; the column's own preset applies only to raw values.
  const std::optional<std::string> kind = builder_core::transform_kind(table.transform);
  if (kind == builder_core::TRANSFORM_RANK) return presets::rank_bands();
  if (kind == builder_core::TRANSFORM_ZSCORE) return presets::zscore_bands();
  if (!kind && table.col == PRESET_POPULARITY_COLUMN) return presets::popularity_bands();
  return std::nullopt;
}

bool skips_database_preset(std::string_view col) {
  return std::find(PRESET_SKIP_COLUMNS.begin(), PRESET_SKIP_COLUMNS.end(), col) != PRESET_SKIP_COLUMNS.end() ||
         engine::is_index_column(col);
}

// A preset answer's bands: 1 to 20 records with lo, hi and points.
bool well_formed(const json& bands) {
  // Checks only that the three keys are there, not what they hold; the values go into the rows as
  // text.
  if (!bands.is_array() || bands.empty() || bands.size() > LIMIT_BANDS_PER_TABLE) return false;
  return std::all_of(bands.begin(), bands.end(), [](const json& band) {
    return band.is_object() && band.contains("lo") && band.contains("hi") && band.contains("points");
  });
}

}  // namespace

// --- Callbacks ----------------------------------------------------------------------

void EditSession::attach_providers(PresetProvider preset, RemainProvider remain, FactorProvider factor) {
  // A callback already set is kept, so a second attach only fills the empty places.
  const Lock lock = hold();
  if (!preset_provider_) preset_provider_ = std::move(preset);
  if (!remain_provider_) remain_provider_ = std::move(remain);
  if (!factor_provider_) factor_provider_ = std::move(factor);
}

// --- Remaining races ------------------------------------------------------------------

std::optional<std::string> EditSession::_race_hash() const {
  // Only issues of severity "error" withhold the hash; a tree with lesser findings can still be
  // counted. The hash is taken both when a count is asked for and when it arrives, which is how an
  // edit in between is noticed.
  const ConditionTree& tree = bundle_.race_tree;
  const std::vector<Issue> issues = tree.validate();
  if (std::any_of(issues.begin(), issues.end(), [](const Issue& i) { return i.severity == "error"; })) {
    return std::nullopt;
  }
  return remain_sql::tree_hash(tree.to_tree());
}

// Brings the count state in line with the race tree and, where possible, issues a new request. It
// takes no lock itself; remain_request calls it with the lock held.
void EditSession::remain_trigger(bool forced) {
  RemainState& remain = requests_.remain;
  const std::optional<std::string> hash = _race_hash();
  if (!hash) {
    // Without a pending token, a late answer to an earlier request is turned away by
    // s_apply_remain.
    requests_.remain_pending.reset();
    remain = RemainState{std::string(remain_sql::STATE_UNAVAILABLE), std::nullopt, std::nullopt};
    return;
  }
  // An unforced call for the same tree tries again only from the off or unavailable state.
  if (!forced && remain.hash == hash &&
      (remain.state == remain_sql::STATE_COMPUTING || remain.state == remain_sql::STATE_READY)) {
    return;  // the same tree is being or has been counted
  }
  // The old count belongs to the earlier tree or request, so it goes before anything below can
  // return.
  remain.hash = hash;
  remain.count.reset();
  const auto unavailable = [&] {
    requests_.remain_pending.reset();
    remain.state = remain_sql::STATE_UNAVAILABLE;
  };
  if (!remain_provider_) {
    requests_.remain_pending.reset();
    remain.state = remain_sql::STATE_OFF;
    return;
  }
  remain_sql::Query query;
  try {
    query = remain_sql::count_sql(bundle_.race_tree.to_tree(), meta_);
  } catch (const remain_sql::RemainReject&) {
    unavailable();
    return;
  }
  // Replacing the pending pair makes earlier answers stale: once token 5 is issued, an answer for
  // 4 no longer matches. Token, hash and state are all in place before the callback learns the
  // token.
  const std::int64_t token = ++requests_.remain_counter;
  requests_.remain_pending = std::make_pair(token, *hash);
  remain.state = remain_sql::STATE_COMPUTING;
  try {
    remain_provider_(query.first, query.second, token, *hash);
  } catch (...) {
    unavailable();  // a failed request never fails the edit
  }
}

bool EditSession::remain_request() {
  const Lock lock = hold();
  const std::int64_t before = requests_.remain_counter;
  remain_trigger(true);
  // The counter has moved only if the trigger got as far as issuing a token; the pending test then
  // catches a callback that threw. If the counter goes from 4 to 5 and the callback throws, the
  // pending pair is gone and the answer is false.
  return requests_.remain_counter != before && requests_.remain_pending &&
         requests_.remain_pending->first == requests_.remain_counter;
}

bool EditSession::s_apply_remain(const json& token, const json& count) {
  const Lock lock = hold();
  const std::optional<std::int64_t> given = token_of(token);
  if (!given || !requests_.remain_pending || requests_.remain_pending->first != *given) return false;
  // Copied out because the reset on the next line destroys it. The token is used up before the
  // count is judged, so sending the same answer twice is refused.
  const std::string asked = requests_.remain_pending->second;
  requests_.remain_pending.reset();
  RemainState& remain = requests_.remain;
  const std::optional<std::int64_t> taken = count_of(count);
  // A tree edited since the request, or now in error, no longer has the asked hash; its count is
  // discarded even if well formed.
  if (_race_hash() != asked || !taken) {
    remain.state = remain_sql::STATE_UNAVAILABLE;
    remain.count.reset();
    return false;
  }
  remain.state = remain_sql::STATE_READY;
  remain.count = taken;
  return true;
}

// --- Presets -----------------------------------------------------------------------

void EditSession::preset_initial(const std::string& tid) {
  // The mark is set again only where bands or points are really filled in, here or later in
  // s_apply_preset.
  requests_.preset_applied.erase(tid);
  const auto& tables = bundle_.score.tables();
  if (std::none_of(tables.begin(), tables.end(), [&](const auto& e) { return e.tid == tid; })) return;
  rule_models::TableModel& model = bundle_.score.model_of(tid);
  const std::string flat(presets::FLAT_POINTS);

  if (auto* set = std::get_if<SetBandTable>(&model)) {
    // A bool table gets points in the rows it already has, and only while none of them has any;
    // other set tables get new rows, built from their candidates, only while they are empty.
    if (rule_models::editor_kind(set->col_type) == "bool") {
      if (!no_points_yet(*set)) return;
      for (const std::string& rid : set->order()) set->set_points(rid, flat);
    } else {
      if (!set->rows().empty() || set->candidates.empty()) return;
      for (presets::CategoryRow& row : presets::category_rows(set->candidates)) {
        set->add_row(std::move(row.values), std::move(row.points));
      }
    }
    set->else_points = flat;
    requests_.preset_applied.insert(tid);
    return;
  }

  auto& band = std::get<BandTable>(model);
  // Rows already present are never replaced by a preset.
  if (!band.rows().empty()) return;
  if (const std::optional<presets::Bands> fixed = fixed_bands(band)) {
    for (const presets::Band& b : *fixed) band.add_row(b.lo, b.hi, b.points);
    requests_.preset_applied.insert(tid);
    return;
  }
  // A transform without a fixed preset ends here, so the request below is always for raw values
  // and records no transform kind.
  if (builder_core::transform_kind(band.transform) || skips_database_preset(band.col) || !preset_provider_) return;
  const std::int64_t token = ++requests_.preset_counter;
  // Requests are kept by token, so several can be open at once, even for one table. The first
  // answer to fill that table wins; the next finds rows and is refused.
  requests_.presets[token] = PendingPreset{tid, band.col, std::nullopt};
  try {
    preset_provider_(band.col, tid, token);
  } catch (...) {
    requests_.presets.erase(token);  // the table simply stays without bands
  }
}

void EditSession::preset_drop(const std::string& tid) {
  // With its entry gone, a late answer for this table finds no token and changes nothing.
  std::erase_if(requests_.presets, [&](const auto& entry) { return entry.second.tid == tid; });
  requests_.preset_applied.erase(tid);
}

void EditSession::drop_presets() {
  // The counter is left alone, so an answer to a dropped request cannot match a later one.
  requests_.presets.clear();
  requests_.preset_applied.clear();
}

bool EditSession::s_apply_preset(const std::string& tid, const json& token, const json& bands,
                                 const json& else_points) {
  const Lock lock = hold();
  const std::optional<std::int64_t> given = token_of(token);
  const auto pending = given ? requests_.presets.find(*given) : requests_.presets.end();
  if (pending == requests_.presets.end()) return false;
  // A copy, since the erase below ends the entry's life.
  const PendingPreset asked = pending->second;
  requests_.presets.erase(pending);  // the answer has used its token, whatever follows

  if (!bands.is_array() || bands.empty()) return false;  // a cancellation
  const auto& tables = bundle_.score.tables();
  if (tid != asked.tid || std::none_of(tables.begin(), tables.end(), [&](const auto& e) { return e.tid == tid; })) {
    return false;
  }
  auto* band = std::get_if<BandTable>(&bundle_.score.model_of(tid));
  // The table may have changed while the answer was under way: it may now be a set table, use
  // another column or hold rows typed by hand. The next test does the same for its transform.
  if (band == nullptr || band->col != asked.col || !band->rows().empty()) return false;
  if (builder_core::transform_kind(band->transform) != asked.transform_kind) return false;
  // The whole list is checked before the first row is added, so a bad record cannot leave the
  // table half filled, and the key lookups below rely on it.
  if (!well_formed(bands)) return false;

  for (const json& b : bands) {
    band->add_row(gui_core::wording::text_form(b["lo"]), gui_core::wording::text_form(b["hi"]),
                  gui_core::wording::text_form(b["points"]));
  }
  // Null keeps the else points the table already has.
  if (!else_points.is_null()) band->else_points = gui_core::wording::text_form(else_points);
  requests_.preset_applied.insert(tid);
  // An answer that fills the table counts as an unsaved change; preset_initial leaves this flag to
  // its caller.
  current_.dirty = true;
  return true;
}

// --- Per-value statistics ---------------------------------------------------------------

// The popup needs the per-value bins table, which this build does not have
// yet: no row is eligible.
bool EditSession::_factor_ok(const builder_core::CondRow& /*row*/) const { return false; }

}  // namespace trv::poc_ui::edit_session

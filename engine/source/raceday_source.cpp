/*
 * Lays a race-day snapshot over a pre-day source. Opening checks the snapshot against the inner
 * source's target date and loads its races, abnormality codes and weights into maps; each later
 * answer starts from the inner source and replaces only what the snapshot knows. Questions the
 * snapshot does not cover go straight to the inner source. The odds provider works separately and
 * queries the snapshot's odds table for each supported board.
 */
#include "engine/source/raceday_source.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace trv::engine {

namespace fs = std::filesystem;
namespace sq = common::sqlite;
using common::json;
using jvlink::int_reading;

namespace {

// The race columns the snapshot overlays (the track code is not one).
constexpr std::string_view kOverlaid[] = {"start_time", "henkomae_hasso_jikoku", "tenko_code", "shiba_babajotai_code",
                                          "dirt_babajotai_code"};

bool is_null(const Value& v) { return std::holds_alternative<sq::Null>(v); }

// A missing key and a text that does not read as an integer both become JSON null, so an unknown
// count is never shown as 0.
json count_of(const std::map<std::string, std::string>& meta, const char* key) {
  const auto it = meta.find(key);
  if (it == meta.end()) return nullptr;
  const auto n = int_reading(Value(it->second));
  return n ? json(*n) : json(nullptr);
}

}  // namespace

// The inner source is only borrowed: the caller must keep it alive as long as this object is used.
RaceDayEntrySource::RaceDayEntrySource(const fs::path& snapshot_path, DayEntrySource& inner)
    : path_(fs::absolute(snapshot_path).lexically_normal()), inner_(&inner) {
  open();
}

// inner_ has to be initialised before owned_, because the move empties the parameter. Members are
// initialised in the order the class declares them, not the order written here.
RaceDayEntrySource::RaceDayEntrySource(const fs::path& snapshot_path, std::unique_ptr<DayEntrySource> inner)
    : path_(fs::absolute(snapshot_path).lexically_normal()), inner_(inner.get()), owned_(std::move(inner)) {
  // Tested before open, which already asks the inner source for its target date.
  if (inner_ == nullptr) throw common::ValueError("a race-day source needs its pre-day source");
  open();  // on a refusal the owned source goes with this half-made object
}

RaceDayEntrySource::~RaceDayEntrySource() = default;

void RaceDayEntrySource::open() {
  conn_ = jvlink::open_snapshot(path_);
  // Errors from reading or checking the metadata are passed on unchanged, while library errors
  // from the table reads below are wrapped in a RacedaySourceError that names the file.
  try {
    meta_ = jvlink::read_meta(conn_);
    jvlink::check_snapshot_meta(meta_, inner().target_date());
  } catch (...) {
    conn_.close();
    throw;
  }
  try {
    auto races = conn_.prepare(
        "SELECT race_id, start_time, henkomae_hasso_jikoku, tenko_code, shiba_babajotai_code, dirt_babajotai_code, "
        "track_code FROM races");
    while (races.step()) {
      Row row;
      // Starts at 1 because column 0 is the race id, used as the key.
      for (int i = 1; i < races.column_count(); ++i) row.insert_or_assign(races.column_name(i), races.column_value(i));
      races_[races.column_text(0)] = std::move(row);
    }
    auto entries = conn_.prepare("SELECT race_id, umaban, ijo_kubun FROM entries");
    while (entries.step()) {
      const auto umaban = int_reading(entries.column_value(1));
      const auto code = int_reading(entries.column_value(2));
      // A row whose number or code cannot be read is skipped, which leaves the pre-day code of
      // that horse in place.
      if (umaban && code) ijo_[{entries.column_text(0), *umaban}] = *code;
    }
    auto weights = conn_.prepare("SELECT race_id, umaban, weight FROM weights WHERE weight_status = 'ok'");
    while (weights.step()) {
      const auto umaban = int_reading(weights.column_value(1));
      Value weight = weights.column_value(2);
      // Only weights with status ok and a value are kept, so an unmeasured horse keeps whatever
      // the inner source says. The NULL test has to precede the move.
      if (umaban && !is_null(weight)) weights_[{weights.column_text(0), *umaban}] = std::move(weight);
    }
  } catch (const common::Error& e) {
    conn_.close();
    throw RacedaySourceError(std::string(jvlink::RD_SNAPSHOT_OPEN), "当日情報を開けません: " + path_.string() + "（" +
                                                                        std::string(e.kind()) + ": " + e.what() + "）");
  }
  const auto asof = meta_.find("asof_time");
  asof_time_ = asof == meta_.end() ? "" : asof->second;
}

// Null once close() has released an owned source; each use after that ends in this error instead
// of a null dereference.
DayEntrySource& RaceDayEntrySource::inner() const {
  if (inner_ == nullptr) throw common::ValueError("the race-day source is closed");
  return *inner_;
}

std::optional<RaceRow> RaceDayEntrySource::race_row(const std::string& race_id) {
  std::optional<RaceRow> row = inner().race_row(race_id);
  const auto snap = races_.find(race_id);
  // A race unknown to the inner source stays unknown even if the snapshot has it, and one absent
  // from the snapshot is returned untouched.
  if (!row || snap == races_.end()) return row;
  for (const std::string_view column : kOverlaid) {
    const Value* v = snap->second.get(column);
    // A NULL in the snapshot means no news and must not erase the pre-day value.
    if (v != nullptr && !is_null(*v)) row->insert_or_assign(column, *v);
  }
  // Reads the merged row, so the going codes are already the snapshot's where it had them, while
  // the track code is still the inner source's.
  const auto at = [&](std::string_view column) {
    const Value* v = row->get(column);
    return v != nullptr ? *v : Value(sq::Null{});
  };
  // baba_code is derived from the going, so it is recomputed after the overlay; otherwise the row
  // could carry a new going next to the old code. It becomes NULL when no code can be derived.
  const auto baba = jvlink::baba_code_of(at("track_code"), at("shiba_babajotai_code"), at("dirt_babajotai_code"));
  row->insert_or_assign("baba_code", baba ? Value(*baba) : Value(sq::Null{}));
  return row;
}

// Horses are matched by number within the race, not by horse id. Entries whose number does not
// read as an integer pass through unchanged.
std::vector<HorseRow> RaceDayEntrySource::entries(const std::string& race_id) {
  std::vector<HorseRow> rows = inner().entries(race_id);
  for (HorseRow& h : rows) {
    const Value* umaban_value = h.values.get("umaban");
    const auto umaban = umaban_value ? int_reading(*umaban_value) : std::nullopt;
    if (!umaban) continue;
    if (const auto it = ijo_.find({race_id, *umaban}); it != ijo_.end())
      h.values.insert_or_assign("ijo_kubun", Value(it->second));
    if (const auto it = weights_.find({race_id, *umaban}); it != weights_.end())
      h.values.insert_or_assign("horse_weight", it->second);
  }
  return rows;
}

// Works from the overlaid entries rather than asking the inner source, so withdrawals known only
// to the snapshot count. With nothing refunded, horse 5 with code 3 is included and with code 2 it
// is not; if 5 is in the refund set it is left out either way.
std::set<int> RaceDayEntrySource::cancel_pre_umaban(const std::string& race_id) {
  const std::set<int> refunded = refund_uma_set(race_id);
  std::set<int> out;
  for (const HorseRow& h : entries(race_id)) {
    const Value* u = h.values.get("umaban");
    const Value* c = h.values.get("ijo_kubun");
    const auto umaban = u ? int_reading(*u) : std::nullopt;
    const auto code = c ? int_reading(*c) : std::nullopt;
    if (umaban && *umaban > 0 && code && (*code == 1 || *code == 3) && !refunded.count(static_cast<int>(*umaban)))
      out.insert(static_cast<int>(*umaban));
  }
  return out;
}

// From here to horse_names the inner source's answer is returned as it is, and the error for a
// closed source applies to each call.
bool RaceDayEntrySource::in_population(const std::string& race_id) { return inner().in_population(race_id); }
std::set<int> RaceDayEntrySource::refund_uma_set(const std::string& race_id) { return inner().refund_uma_set(race_id); }
std::optional<std::int64_t> RaceDayEntrySource::n_starters(const std::string& race_id) {
  return inner().n_starters(race_id);
}
bool RaceDayEntrySource::selling(const std::string& race_id, int bet_type) {
  return inner().selling(race_id, bet_type);
}
void RaceDayEntrySource::finished(const std::string& race_id) { inner().finished(race_id); }
const std::string& RaceDayEntrySource::target_date() const { return inner().target_date(); }
const std::vector<std::string>& RaceDayEntrySource::race_ids() const { return inner().race_ids(); }
const std::vector<std::string>& RaceDayEntrySource::available_dates() const { return inner().available_dates(); }
std::map<int, std::string> RaceDayEntrySource::horse_names(const std::string& race_id) {
  return inner().horse_names(race_id);
}

json RaceDayEntrySource::freshness() const {
  json out = inner().freshness();
  // Setting a key on a JSON array or scalar would throw, so anything that is not an object is
  // replaced by an empty one.
  if (!out.is_object()) out = json::object();
  const auto text = [&](const char* key) {
    const auto it = meta_.find(key);
    return it == meta_.end() ? json(nullptr) : json(it->second);
  };
  // A missing fetch time appears as null, but a missing as-of time as an empty string, because
  // open() stores it that way.
  out["raceday"] = {{"fetched_at", text("fetched_at_local")},
                    {"asof_time", asof_time_},
                    {"target_date", jvlink::iso_of(inner().target_date())},
                    {"n_races", count_of(meta_, "n_races")},
                    {"n_entries", count_of(meta_, "n_entries")},
                    {"n_weights", count_of(meta_, "n_weights")},
                    {"n_odds", count_of(meta_, "n_odds")},
                    {"path", path_.string()}};
  return out;
}

// The snapshot's races, codes, weights and metadata are already in memory, so the overlay goes on
// working after the connection is closed.
void RaceDayEntrySource::close_snapshot() { conn_.close(); }

// An owned source is destroyed and the pointer cleared. A borrowed one is neither closed nor
// forgotten, so calls through this object still reach it.
void RaceDayEntrySource::close() {
  conn_.close();
  if (owned_) {
    owned_.reset();
    inner_ = nullptr;
  }
}

// --- odds ----------------------------------------------------------------------

SnapshotOddsProvider::SnapshotOddsProvider(const fs::path& snapshot_path, std::string asof_time)
    : own_(jvlink::open_snapshot(snapshot_path)), conn_(&own_), asof_time_(std::move(asof_time)),
      provenance_(PROVENANCE_RACEDAY) {}

// Uses the caller's connection, which must outlive this provider. own_ stays unopened, so close()
// here does not close the caller's connection.
SnapshotOddsProvider::SnapshotOddsProvider(sq::Connection& conn, std::string asof_time, std::string provenance)
    : conn_(&conn), asof_time_(std::move(asof_time)), provenance_(std::move(provenance)) {}

OddsBoard SnapshotOddsProvider::race_board(const std::string& race_id, int bet_type) {
  const std::string kind(bet_type == 2 || bet_type == 5 ? VALUE_KIND_RANGE_LOW : VALUE_KIND_POINT);
  const std::optional<std::string> asof = asof_time_.empty() ? std::nullopt : std::optional<std::string>(asof_time_);
  OddsCells cells;
  Popularity ninki;
  // An unsupported bet type yields an empty board without touching the connection, even after
  // close().
  if (std::find(std::begin(SUPPORTED), std::end(SUPPORTED), bet_type) != std::end(SUPPORTED)) {
    if (!conn_->is_open()) throw common::ValueError("the snapshot odds provider is closed");
    auto st = conn_->prepare(
        "SELECT combo, odds_low_x10, status, popularity FROM odds WHERE race_id = ? AND bet_type = ? ORDER BY combo");
    st.bind(1, race_id).bind(2, bet_type);
    while (st.step()) {
      // A row without a status gives no cell at all. Status ok needs readable odds above 0, so 35
      // is stored as 35 and 0 is dropped; any other status makes a cell with no odds that still
      // tells the caller why.
      if (st.is_null(2)) continue;
      const std::string combo = st.column_text(0);
      const std::string status = st.column_text(2);
      if (status == "ok") {
        const auto odds = int_reading(st.column_value(1));
        if (!odds || *odds <= 0) continue;
        cells.insert_or_assign(combo, OddsCell{*odds, status});
        // Popularity is collected for bet type 1 only, and only for combinations whose odds were
        // accepted.
        if (bet_type == 1)
          if (const auto p = int_reading(st.column_value(3)); p && *p > 0) ninki.insert_or_assign(combo, *p);
      } else {
        cells.insert_or_assign(combo, OddsCell{std::nullopt, status});
      }
    }
  }
  return OddsBoard(race_id, bet_type, std::move(cells), provenance_, asof, kind, {}, std::move(ninki));
}

// After this conn_ of an owning provider points to a closed connection, which race_board detects
// before it prepares a query.
void SnapshotOddsProvider::close() { own_.close(); }

}  // namespace trv::engine

#pragma once
// The parsed form of a saved results document that every results figure
// reads: a streaming read of the document into compact typed records (texts
// interned once, bets and settlements in flat arrays), never a generic tree
// of the whole file. The plain form the runner writes is read by a reader
// of our own (screens/results/doc_scan.hpp); any other text, and every
// refused one, by the shared reader, which names the fault. Both give the
// same parsed form. The fields of the header, the confidence block, the
// gatekeeper report and the cli block that the screens read are typed once
// here; the header is also kept whole as JSON, for the provenance rows that
// the screens show flattened and compare.
// The side tables the analysis reads (race axes, votes, final and gap odds)
// are typed and attached to their races; other side tables are skipped.
//
// load_results_doc caches the parsed form by path, size and modification
// time (nanoseconds), so a second screen over the same file parses nothing:
// the last one read, and earlier ones while they are still held elsewhere.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace trv::screens::results_doc {

// Index of an interned text; NO_TEXT marks an absent (or null) value.
using TextId = std::uint32_t;
inline constexpr TextId NO_TEXT = 0xFFFFFFFFu;

enum class SettleStatus : std::uint8_t { hit, miss, refunded, other };

struct Settlement {
  TextId mode = NO_TEXT;
  std::int32_t bet_type = 0;
  TextId combo = NO_TEXT;
  SettleStatus status = SettleStatus::other;
  TextId status_text = NO_TEXT;  // the stored status (kept for refusals)
  std::int64_t stake_yen = 0;
  std::int64_t return_yen = 0;
  friend bool operator==(const Settlement&, const Settlement&) = default;
};

struct Bet {
  TextId mode = NO_TEXT;
  std::int32_t bet_type = 0;
  TextId combo = NO_TEXT;
  std::optional<std::int64_t> stake_yen;
  std::optional<std::int64_t> bet_priority;
  std::optional<std::int64_t> odds_used_x10;
  TextId odds_provenance = NO_TEXT;
  TextId degrade_flags = NO_TEXT;
  friend bool operator==(const Bet&, const Bet&) = default;
};

// The stage key of a ledger: absent, present but null, or a text.
enum class StageKey : std::uint8_t { absent, null, text };

struct CountEntry {
  TextId key = NO_TEXT;
  std::int64_t count = 0;
  friend bool operator==(const CountEntry&, const CountEntry&) = default;
};

struct Ledger {
  bool present = false;
  TextId mode = NO_TEXT;
  TextId result = NO_TEXT;
  StageKey stage_key = StageKey::absent;
  TextId stage = NO_TEXT;
  TextId degrade_flags = NO_TEXT;
  TextId start_time = NO_TEXT;
  std::uint32_t odds_status_begin = 0, odds_status_end = 0;  // into ResultsDoc::odds_status
  std::int64_t zero_filled_count = 0;
  std::int64_t dropped_by_U = 0;
  std::int64_t dropped_by_budget = 0;
  std::int64_t short_picks = 0;
  std::int64_t short_partners = 0;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};

struct Vote {
  std::int32_t bet_type = 0;
  TextId combo = NO_TEXT;
  std::optional<std::int64_t> votes_x100;
  std::optional<std::int64_t> popularity;
  friend bool operator==(const Vote&, const Vote&) = default;
};

struct Pool {
  std::int32_t bet_type = 0;
  std::optional<std::int64_t> total_votes_x100;
  std::optional<std::int64_t> refund_votes_x100;
  friend bool operator==(const Pool&, const Pool&) = default;
};

// One field of a race's axes entry: absent, null, or a value (a text, or a
// whole number kept as its decimal text and as a number).
enum class AxisState : std::uint8_t { absent, null, value };
struct AxisValue {
  AxisState state = AxisState::absent;
  TextId text = NO_TEXT;
  std::optional<std::int64_t> number;  // a whole number, or a text of digits
  friend bool operator==(const AxisValue&, const AxisValue&) = default;
};
// The fields of a race_axes entry, in this order.
enum class AxisField : std::uint8_t { class_code, baba_code, headcount, distance, track_kind };
inline constexpr std::size_t AXIS_FIELD_COUNT = 5;
inline constexpr std::array<std::string_view, AXIS_FIELD_COUNT> AXIS_FIELD_NAMES{"class_code", "baba_code", "headcount",
                                                                                "distance", "track_kind"};
struct RaceAxes {
  std::array<AxisValue, AXIS_FIELD_COUNT> fields;
  const AxisValue& operator[](AxisField f) const { return fields[static_cast<std::size_t>(f)]; }
  friend bool operator==(const RaceAxes&, const RaceAxes&) = default;
};
inline constexpr std::uint32_t NO_AXES = 0xFFFFFFFFu;

// The final odds of one combination of a race (odds_final_ref, odds_gap).
struct ComboOdds {
  TextId combo = NO_TEXT;
  std::optional<std::int64_t> final_x10;
  friend bool operator==(const ComboOdds&, const ComboOdds&) = default;
};

// A side table keyed by race id: whether it is present as a record and how
// many race entries it holds.
struct SideTable {
  bool present = false;
  std::uint32_t entries = 0;
  friend bool operator==(const SideTable&, const SideTable&) = default;
};

struct Race {
  TextId race_id = NO_TEXT;
  Ledger ledger;
  std::uint32_t bets_begin = 0, bets_end = 0;
  std::uint32_t settle_begin = 0, settle_end = 0;
  std::uint32_t votes_begin = 0, votes_end = 0;
  std::uint32_t pools_begin = 0, pools_end = 0;
  std::uint32_t axes = NO_AXES;  // into ResultsDoc::race_axes
  std::uint32_t final_ref_begin = 0, final_ref_end = 0;
  std::uint32_t gap_begin = 0, gap_end = 0;
  friend bool operator==(const Race&, const Race&) = default;
};

// --- Typed fields of the header, the confidence block and the gatekeeper
// report. Each is read once, when the document is parsed; a value of
// another kind than the one a field names reads as absent. The few values
// that payloads copy as they are stored (`*_stored`, null when absent) are
// kept as JSON, whatever their kind.

struct Period {
  std::string first, last;  // "" for an entry that is not a text
  friend bool operator==(const Period&, const Period&) = default;
};

// header.master_db or header.ts_source.
struct SourceIdentity {
  std::optional<std::string> name, kind;  // the text form of a value present and not null
  std::optional<std::int64_t> size;       // a whole number
  bool has_sha256 = false;                // a sha256 text: the source is a file
  friend bool operator==(const SourceIdentity&, const SourceIdentity&) = default;
};

// header.population.
struct Population {
  bool warmup_applied = false;                   // true (not merely truthy)
  std::string warmup_months;                     // the text form as stored ("" when absent)
  std::optional<std::uint64_t> excluded_races;   // a whole number above 0
  bool has_oos = false;                          // the key oos is there, whatever its value
  common::json oos;                              // the note as stored (null when absent)
  bool oos_has_segment = false;                  // the note is a record with the key segment
  std::optional<std::string> segment;            // the note's segment when a text
  friend bool operator==(const Population&, const Population&) = default;
};

struct HeaderFields {
  std::optional<std::string> mode, bet_type, rule_hash, takeout_table_version;  // texts
  std::optional<std::int64_t> n_races, t_asof;  // whole numbers (not true/false)
  common::json n_races_stored;
  std::optional<Period> period;                 // a list of at least two entries
  SourceIdentity master_db, ts_source;
  Population population;
  // The run read the time-series odds archive (--odds ts): its odds are
  // those of the purchase time, t_asof minutes before the start.
  bool purchase_time_odds() const { return ts_source.has_sha256; }
  friend bool operator==(const HeaderFields&, const HeaderFields&) = default;
};

struct ConfidenceFields {
  bool empty = true;                   // absent, null or an empty record
  std::optional<bool> available;       // when true or false
  bool significant = false, low_power = false;  // true (not merely truthy)
  std::optional<std::string> reason;   // the text form of a value present and not null
  std::optional<std::int64_t> alpha_x1000, B, point_bp, low_bp, high_bp, n_units, n_decided_bets;
  common::json point_bp_stored;
  friend bool operator==(const ConfidenceFields&, const ConfidenceFields&) = default;
};

struct GateWarning {
  std::optional<std::string> code, target, detail;  // text forms of values present and not null
  common::json count_stored;
  friend bool operator==(const GateWarning&, const GateWarning&) = default;
};

struct GateFields {
  bool present = false;               // a record with at least one key
  std::vector<GateWarning> warnings;  // empty when `warnings` is not a list
  std::optional<std::int64_t> n_races, sample_races;
  friend bool operator==(const GateFields&, const GateFields&) = default;
};

struct CliFields {
  std::optional<std::string> odds;  // the odds supply named on the command line
  friend bool operator==(const CliFields&, const CliFields&) = default;
};

struct ResultsDoc {
  std::vector<std::string> texts;
  std::vector<Race> races;  // ascending race id (stable for equal ids)
  std::vector<Bet> bets;
  std::vector<Settlement> settlements;
  std::vector<CountEntry> odds_status;
  std::vector<Vote> votes;
  std::vector<Pool> pools;
  std::vector<RaceAxes> race_axes;
  std::vector<ComboOdds> final_ref, odds_gap;
  bool record = false;  // the document is a JSON object (else it holds none of its keys)
  bool has_races = false;
  bool has_votes = false;
  SideTable votes_table, race_axes_table, final_ref_table, odds_gap_table;
  // Per field: the number of race_axes entries (of any race id) lacking it.
  std::array<std::uint32_t, AXIS_FIELD_COUNT> race_axes_lacking{};

  common::json header;  // as stored, null when absent
  HeaderFields header_fields;
  ConfidenceFields confidence;
  GateFields gate;
  CliFields cli;
  bool has_header = false;
  bool has_confidence = false;
  bool has_gate_report = false;
  bool has_run_digest = false;  // a non-null run_digest (its value is not kept)
  bool has_cli = false;

  // The text of an interned id; "" for NO_TEXT.
  const std::string& text(TextId id) const;
  // The id of a text when the document holds it, else NO_TEXT.
  TextId find_text(std::string_view text) const;

  // The header's mode; "" when absent or not a text.
  std::string mode() const;

  // The race's axes entry, or null when race_axes holds none for it.
  const RaceAxes* axes_of(const Race& race) const;

  // Rough bytes held by the parsed form (for the benchmark's memory figure).
  std::size_t approx_bytes() const;
  friend bool operator==(const ResultsDoc&, const ResultsDoc&) = default;
};

// Parses document text. Strict as the shared JSON reader (no byte-order
// mark, valid UTF-8, nesting limit) and refuses, with common::ValueError
// naming the place (the race id and the member): a race, bet or
// settlement field of the wrong kind, an amount beyond ±10^12, a stake or
// return that is missing or negative, and a ledger counter that is not a
// whole number of at least 0. A document with a run_digest must hold the
// run digest of its header and races (engine::RunDigest), or it is refused
// as changed. Optional material of the wrong kind (the side tables and
// their entries) counts as absent, a number there as absent. A document
// that is not an object holds none of its keys, and one lacking run_digest,
// header or races is read as it is (the screens refuse both as incomplete).
ResultsDoc parse_results_doc(std::string_view text);

// The parsed document of a file, from the cache when path, size and
// modification time are unchanged; the cache keeps the last few documents.
std::shared_ptr<const ResultsDoc> load_results_doc(const std::filesystem::path& path);

// From a JSON value (tests and callers that hold a document already).
ResultsDoc from_json(const common::json& doc);

}  // namespace trv::screens::results_doc

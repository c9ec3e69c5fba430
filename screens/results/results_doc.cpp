#include "screens/results/results_doc.hpp"

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <utility>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "engine/backtest/results_doc.hpp"
#include "screens/results/doc_scan.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::results_doc {

namespace fs = std::filesystem;
using common::json;
using scan_detail::Kind;
using scan_detail::Node;
using scan_detail::Record;
using scan_detail::View;

namespace {

constexpr int kMaxDepth = 256;
// The largest magnitude of a stored amount or count: far above any real
// figure, small enough that sums over any document stay inside 64 bits.
constexpr std::int64_t kMaxMagnitude = 1'000'000'000'000;

// The place of a row: "race", "race <id>", and the part inside it. Written
// out only when a row is refused.
struct Where {
  bool named = false;
  std::string_view race_id;
  std::string_view part;
  Where in(std::string_view inner) const { return Where{named, race_id, inner}; }
  std::string text() const {
    std::string out = "race";
    if (named) out += " " + std::string(race_id);
    if (!part.empty()) out += " " + std::string(part);
    return out;
  }
};

// A malformed row: the place and the fault; parse_results_doc puts the
// document's prefix before it.
[[noreturn]] void malformed(const std::string& where, const std::string& what) {
  throw common::ValueError(where + ": " + what);
}
[[noreturn]] void malformed(const Where& where, const std::string& what) { malformed(where.text(), what); }

bool integer_literal(std::string_view text) {
  std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// A captured value as the shared reader's tree holds it (the last of
// duplicate keys, integers past 64 bits as big integers).
json to_json(View v) {
  switch (v.kind()) {
    case Kind::null: return json(nullptr);
    case Kind::boolean: return json(v.truth());
    case Kind::integer: return json(v.integer());
    case Kind::unsigned_integer: return json(v.unsigned_integer());
    case Kind::big_integer: return common::make_big_integer(v.text());
    case Kind::floating: return json(v.floating());
    case Kind::string:
    case Kind::key: return json(std::string(v.text()));
    case Kind::array: {
      json out = json::array();
      v.for_items([&](View item) { out.push_back(to_json(item)); });
      return out;
    }
    case Kind::object: {
      json out = json::object();
      v.for_members([&](std::string_view k, View value) { out[std::string(k)] = to_json(value); });
      return out;
    }
  }
  return json(nullptr);
}

// --- The typed fields of the small blocks ----------------------------------

std::optional<std::string> text_at(const json& obj, const char* key) {
  const json& v = common::member(obj, key);
  return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
}

// The text form of a member present and not null.
std::optional<std::string> shown_at(const json& obj, const char* key) {
  const json& v = common::member(obj, key);
  return v.is_null() ? std::nullopt : std::optional(screens::wording::text_form(v));
}

std::optional<std::int64_t> whole_at(const json& obj, const char* key) {
  const json& v = common::member(obj, key);
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<std::int64_t>();
}

bool true_at(const json& obj, const char* key) {
  const json& v = common::member(obj, key);
  return v.is_boolean() && v.get<bool>();
}

SourceIdentity source_identity(const json& obj) {
  SourceIdentity id;
  id.name = shown_at(obj, "name");
  id.kind = shown_at(obj, "kind");
  const json& size = common::member(obj, "size");
  if (size.is_number_integer()) id.size = size.get<std::int64_t>();
  id.has_sha256 = common::member(obj, "sha256").is_string();
  return id;
}

Population population_of(const json& obj) {
  Population p;
  p.warmup_applied = true_at(obj, "warmup_applied");
  p.warmup_months = screens::wording::text_form(common::member(obj, "warmup_months"));
  const json& excluded = common::member(obj, "excluded_races");
  if (excluded.is_number_unsigned()) {
    if (excluded.get<std::uint64_t>() > 0) p.excluded_races = excluded.get<std::uint64_t>();
  } else if (excluded.is_number_integer() && excluded.get<std::int64_t>() > 0) {
    p.excluded_races = static_cast<std::uint64_t>(excluded.get<std::int64_t>());
  }
  p.has_oos = obj.is_object() && obj.contains("oos");
  p.oos = common::member(obj, "oos");
  p.oos_has_segment = p.oos.is_object() && p.oos.contains("segment");
  p.segment = text_at(p.oos, "segment");
  return p;
}

HeaderFields header_fields_of(const json& header) {
  HeaderFields h;
  h.mode = text_at(header, "mode");
  h.bet_type = text_at(header, "bet_type");
  h.rule_hash = text_at(header, "rule_hash");
  h.takeout_table_version = text_at(header, "takeout_table_version");
  h.n_races = whole_at(header, "n_races");
  h.n_races_stored = common::member(header, "n_races");
  h.t_asof = whole_at(header, "t_asof");
  const json& period = common::member(header, "period");
  if (period.is_array() && period.size() >= 2) {
    const auto entry = [&](std::size_t i) { return period[i].is_string() ? period[i].get<std::string>() : ""; };
    h.period = Period{entry(0), entry(1)};
  }
  h.master_db = source_identity(common::member(header, "master_db"));
  h.ts_source = source_identity(common::member(header, "ts_source"));
  h.population = population_of(common::member(header, "population"));
  return h;
}

ConfidenceFields confidence_of(const json& block) {
  ConfidenceFields c;
  c.empty = block.is_null() || (block.is_object() && block.empty());
  const json& available = common::member(block, "available");
  if (available.is_boolean()) c.available = available.get<bool>();
  c.significant = true_at(block, "significant");
  c.low_power = true_at(block, "low_power");
  c.reason = shown_at(block, "reason");
  c.alpha_x1000 = whole_at(block, "alpha_x1000");
  c.B = whole_at(block, "B");
  c.point_bp = whole_at(block, "point_bp");
  c.point_bp_stored = common::member(block, "point_bp");
  c.low_bp = whole_at(block, "low_bp");
  c.high_bp = whole_at(block, "high_bp");
  c.n_units = whole_at(block, "n_units");
  c.n_decided_bets = whole_at(block, "n_decided_bets");
  return c;
}

GateFields gate_of(const json& report) {
  GateFields g;
  g.present = report.is_object() && !report.empty();
  const json& warnings = common::member(report, "warnings");
  if (warnings.is_array()) {
    for (const json& w : warnings) {
      g.warnings.push_back({shown_at(w, "code"), shown_at(w, "target"), shown_at(w, "detail"), common::member(w, "count")});
    }
  }
  g.n_races = whole_at(report, "n_races");
  g.sample_races = whole_at(report, "sample_races");
  return g;
}


// Whether two short texts (a key, a word of a row) are the same, without a
// call for their bytes.
bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char *p = a.data(), *q = b.data();
  const auto word = [](const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  if (n >= 8 && n <= 16) return word(p) == word(q) && word(p + n - 8) == word(q + n - 8);
  if (n > 16) return std::memcmp(p, q, n) == 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// A hash of a short text: its bytes eight at a time, multiplied in.
std::uint64_t text_hash(std::string_view text) {
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15ULL;
  std::uint64_t h = (text.size() + 1) * k;
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * k;
    h ^= h >> 29;
  }
  std::uint64_t tail = 0;
  for (std::size_t i = 0; i < n; ++i) tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  h ^= tail;
  // The finish of MurmurHash3: every bit of the input reaches the low bits
  // that pick a slot.
  h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDULL;
  h = (h ^ (h >> 33)) * 0xC4CEB9FE1A85EC53ULL;
  return h ^ (h >> 33);
}

// The members of a record that a reader takes, found in one pass over its
// members (of duplicate keys the last, as View::find gives): a row of a
// ten-year document holds some ten to thirty members and its reader asks
// for up to a dozen of them.
template <std::size_t N>
class Fields {
 public:
  explicit Fields(const std::array<std::string_view, N>& names) : names_(names) {
    slots_.fill(kFree);
    for (std::size_t i = 0; i < N; ++i) {
      std::size_t at = slot_of(names[i]);
      while (slots_[at] != kFree) at = (at + 1) % kSlots;
      slots_[at] = static_cast<std::uint8_t>(i);
    }
  }

  // The members named, in the order of the names; absent ones not present.
  std::array<View, N> of(View rec) const {
    std::array<View, N> out{};
    rec.for_members([&](std::string_view key, View value) {
      if (key.empty()) return;
      for (std::size_t at = slot_of(key); slots_[at] != kFree; at = (at + 1) % kSlots) {
        if (same_text(names_[slots_[at]], key)) {
          out[slots_[at]] = value;
          return;
        }
      }
    });
    return out;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::uint8_t kFree = 0xFF;
  static_assert(N < kSlots / 2);
  static std::size_t slot_of(std::string_view key) {
    const auto first = static_cast<unsigned char>(key.front()), last = static_cast<unsigned char>(key.back());
    return (key.size() * 7 + first * 3 + last * 5) % kSlots;
  }
  std::array<std::string_view, N> names_;
  std::array<std::uint8_t, kSlots> slots_{};
};

// Converts captured records into the typed form.
class Builder {
 public:
  explicit Builder(ResultsDoc& doc) : doc_(doc) {}

  // The id of a text, added to the document's texts when new. An open
  // table of (hash, id, place of its bytes) over those texts, whose bytes
  // are also kept end to end, so that a lookup reads no string of the
  // document's: most rows repeat a few words, and each race id comes back
  // in every side table.
  TextId intern(std::string_view text) {
    if ((interned_ + 1) * 2 > slots_.size()) grow();
    const auto hash = static_cast<std::uint32_t>(text_hash(text));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.id == NO_TEXT) {
        slot = Slot{hash, static_cast<TextId>(doc_.texts.size()), static_cast<std::uint32_t>(bytes_.size()),
                    static_cast<std::uint32_t>(text.size())};
        doc_.texts.emplace_back(text);
        bytes_.append(text);
        ++interned_;
        return slot.id;
      }
      if (slot.hash == hash && same_text(std::string_view(bytes_.data() + slot.at, slot.size), text)) {
        return slot.id;
      }
    }
  }

  void race(View rec) {
    if (!rec.is_object()) malformed("races", "a race record is not an object");
    static const Fields<4> kRace({"race_id", "ledger", "bets", "settlements"});
    const auto [id, l, bets, settlements] = kRace.of(rec);
    Race race;
    Where where;
    if (id.present() && !id.is_null()) {
      if (!id.is_string()) malformed(where, "race_id is not a text");
      where.named = true;
      where.race_id = id.text();
      race.race_id = intern(id.text());
    } else {
      race.race_id = intern("");
    }
    if (l.present() && !l.is_null()) ledger(l, where, race.ledger);
    race.bets_begin = static_cast<std::uint32_t>(doc_.bets.size());
    list(bets, "bets", where).for_items([&](View b) { bet(b, where); });
    race.bets_end = static_cast<std::uint32_t>(doc_.bets.size());
    race.settle_begin = static_cast<std::uint32_t>(doc_.settlements.size());
    list(settlements, "settlements", where).for_items([&](View s) { settlement(s, where); });
    race.settle_end = static_cast<std::uint32_t>(doc_.settlements.size());
    doc_.races.push_back(race);
  }

  // Votes are optional material: a part of the wrong kind is left out, a
  // number of the wrong kind reads as absent.
  void votes_of_race(std::string_view race_id, View rec) {
    if (!rec.is_object()) return;
    const TextId rid = intern(race_id);
    rec.for_members_sorted([&](std::string_view bt_text, View cell) {
      if (!integer_literal(bt_text) || bt_text.size() > 9 || !cell.is_object()) return;
      std::int32_t bt = 0;
      std::from_chars(bt_text.data(), bt_text.data() + bt_text.size(), bt);
      cell.for_members_sorted([&](std::string_view combo, View entry) {
        if (!entry.is_object()) return;
        if (combo == "_pool") {
          static const Fields<2> kPool({"total_votes_x100", "refund_votes_x100"});
          const auto [total, refund] = kPool.of(entry);
          pending_pools_.push_back({rid, Pool{bt, optional_integer(total), optional_integer(refund)}});
        } else {
          static const Fields<2> kVote({"votes_x100", "popularity"});
          const auto [votes, popularity] = kVote.of(entry);
          pending_votes_.push_back({rid, Vote{bt, intern(combo), optional_integer(votes), optional_integer(popularity)}});
        }
      });
    });
  }

  // Race axes are optional material: an entry that is not a record lacks
  // every field, a field of the wrong kind is lacking.
  void axes_of_race(std::string_view race_id, View rec) {
    RaceAxes axes;
    if (rec.is_object()) {
      static const Fields<AXIS_FIELD_COUNT> kAxes(AXIS_FIELD_NAMES);
      const auto fields = kAxes.of(rec);
      for (std::size_t f = 0; f < AXIS_FIELD_COUNT; ++f) {
        const View field = fields[f];
        if (!field.present()) continue;
        AxisValue& v = axes.fields[f];
        if (field.is_null()) {
          v.state = AxisState::null;
        } else if (field.is_string()) {
          const std::string_view text = field.text();
          v.state = AxisState::value;
          v.text = intern(text);
          if (!text.empty() && text.size() <= 12 && std::all_of(text.begin(), text.end(), [](char c) {
                return c >= '0' && c <= '9';
              })) {
            std::int64_t n = 0;
            std::from_chars(text.data(), text.data() + text.size(), n);
            v.number = n;
          }
        } else if (const auto number = optional_integer(field)) {
          v.state = AxisState::value;
          v.number = number;
          v.text = intern(std::to_string(*number));
        }
      }
    }
    for (std::size_t f = 0; f < AXIS_FIELD_COUNT; ++f) {
      if (axes.fields[f].state == AxisState::absent) ++doc_.race_axes_lacking[f];
    }
    pending_axes_.emplace_back(intern(race_id), axes);
  }

  // One race of odds_final_ref or odds_gap: combination to {final_x10, ...};
  // optional material, read as votes are.
  void odds_of_race(std::string_view race_id, View rec, bool gap) {
    if (!rec.is_object()) return;
    const TextId rid = intern(race_id);
    auto& pending = gap ? pending_gap_ : pending_final_ref_;
    rec.for_members_sorted([&](std::string_view combo, View entry) {
      if (!entry.is_object()) return;
      static const Fields<1> kOdds({"final_x10"});
      pending.push_back({rid, ComboOdds{intern(combo), optional_integer(kOdds.of(entry)[0])}});
    });
  }

  // Orders the races and attaches the votes to them.
  void finish() {
    std::vector<std::uint32_t> order(doc_.races.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto& texts = doc_.texts;
    auto& races = doc_.races;
    if (!std::is_sorted(races.begin(), races.end(), [&](const Race& a, const Race& b) {
          return texts[a.race_id] < texts[b.race_id];
        })) {
      std::stable_sort(races.begin(), races.end(),
                       [&](const Race& a, const Race& b) { return texts[a.race_id] < texts[b.race_id]; });
    }
    // The first race of each race id, by the id's text.
    std::vector<std::uint32_t> index(texts.size(), kNoRace);
    for (std::uint32_t i = 0; i < races.size(); ++i) {
      if (index[races[i].race_id] == kNoRace) index[races[i].race_id] = i;
    }
    attach(pending_votes_, doc_.votes, index, &Race::votes_begin, &Race::votes_end);
    attach(pending_pools_, doc_.pools, index, &Race::pools_begin, &Race::pools_end);
    attach(pending_final_ref_, doc_.final_ref, index, &Race::final_ref_begin, &Race::final_ref_end);
    attach(pending_gap_, doc_.odds_gap, index, &Race::gap_begin, &Race::gap_end);
    for (auto& [rid, axes] : pending_axes_) {
      const std::uint32_t at = index[rid];
      if (at == kNoRace || races[at].axes != NO_AXES) continue;
      races[at].axes = static_cast<std::uint32_t>(doc_.race_axes.size());
      doc_.race_axes.push_back(axes);
    }
    pending_axes_.clear();
    pending_axes_.shrink_to_fit();
    doc_.race_axes.shrink_to_fit();
    doc_.texts.shrink_to_fit();
    doc_.bets.shrink_to_fit();
    doc_.settlements.shrink_to_fit();
    doc_.races.shrink_to_fit();
  }

 private:
  static constexpr std::uint32_t kNoRace = 0xFFFFFFFFu;
  struct Slot {
    std::uint32_t hash = 0;  // the low bits of the text's hash (the table stays below 2^32 slots)
    TextId id = NO_TEXT;
    std::uint32_t at = 0, size = 0;  // the text's bytes in bytes_
  };

  void grow() {
    std::vector<Slot> slots(std::max<std::size_t>(1024, slots_.size() * 2));
    const std::size_t mask = slots.size() - 1;
    for (const Slot& s : slots_) {
      if (s.id == NO_TEXT) continue;
      std::size_t i = s.hash & mask;
      while (slots[i].id != NO_TEXT) i = (i + 1) & mask;
      slots[i] = s;
    }
    slots_ = std::move(slots);
  }

  template <class T>
  void attach(std::vector<std::pair<TextId, T>>& pending, std::vector<T>& out,
              const std::vector<std::uint32_t>& index, std::uint32_t Race::*begin,
              std::uint32_t Race::*end) {
    std::vector<std::pair<std::uint32_t, T>> placed;
    placed.reserve(pending.size());
    for (auto& [rid, item] : pending) {
      if (index[rid] != kNoRace) placed.emplace_back(index[rid], std::move(item));
    }
    const auto by_race = [](const auto& a, const auto& b) { return a.first < b.first; };
    // The runner writes the side tables in the races' order.
    if (!std::is_sorted(placed.begin(), placed.end(), by_race)) std::stable_sort(placed.begin(), placed.end(), by_race);
    out.reserve(placed.size());
    std::size_t at = 0;
    for (std::uint32_t r = 0; r < doc_.races.size(); ++r) {
      doc_.races[r].*begin = static_cast<std::uint32_t>(out.size());
      while (at < placed.size() && placed[at].first == r) out.push_back(std::move(placed[at++].second));
      doc_.races[r].*end = static_cast<std::uint32_t>(out.size());
    }
    pending.clear();
    pending.shrink_to_fit();
  }

  // A list member; an empty one when absent or null.
  static View list(View v, const char* key, const Where& where) {
    static const std::vector<Node> kEmpty = [] {
      std::vector<Node> nodes(1);
      nodes[0].kind = Kind::array;
      nodes[0].end = 1;
      return nodes;
    }();
    if (!v.present() || v.is_null()) return View(&kEmpty, 0);
    if (!v.is_array()) malformed(where, std::string(key) + " is not a list");
    return v;
  }

  static std::optional<std::int64_t> integer(View v, const char* key, const Where& where) {
    if (!v.present() || v.is_null()) return std::nullopt;
    if (v.is_integer()) {
      if (v.is_unsigned() && v.unsigned_integer() > static_cast<std::uint64_t>(INT64_MAX)) {
        malformed(where, std::string(key) + " is out of range");
      }
      const std::int64_t value = v.integer();
      if (value > kMaxMagnitude || value < -kMaxMagnitude) malformed(where, std::string(key) + " is out of range");
      return value;
    }
    malformed(where, std::string(key) + " is not a whole number");
  }

  // A stake or a return: present, whole and not negative.
  static std::int64_t amount(View v, const char* key, const Where& where) {
    const std::optional<std::int64_t> value = integer(v, key, where);
    if (!value) malformed(where, std::string(key) + " is missing");
    if (*value < 0) malformed(where, std::string(key) + " is negative");
    return *value;
  }

  // A count: 0 when left out, else whole and not negative.
  static std::int64_t count(View v, const std::string& key, const Where& where) {
    const std::int64_t value = integer(v, key.c_str(), where).value_or(0);
    if (value < 0) malformed(where, key + " is negative");
    return value;
  }

  // A whole number of optional material: absent when it is of another kind
  // or beyond the bound.
  static std::optional<std::int64_t> optional_integer(View v) {
    if (!v.present() || !v.is_integer()) return std::nullopt;
    if (v.is_unsigned() && v.unsigned_integer() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    const std::int64_t value = v.integer();
    if (value > kMaxMagnitude || value < -kMaxMagnitude) return std::nullopt;
    return value;
  }

  TextId text(View v, const char* key, const Where& where) {
    if (!v.present() || v.is_null()) return NO_TEXT;
    if (!v.is_string()) malformed(where, std::string(key) + " is not a text");
    return intern(v.text());
  }

  std::int32_t bet_type(View v, const Where& where) {
    const auto value = integer(v, "bet_type", where).value_or(0);
    if (value < INT32_MIN || value > INT32_MAX) malformed(where, "bet_type is out of range");
    return static_cast<std::int32_t>(value);
  }

  void ledger(View rec, const Where& where, Ledger& out) {
    if (!rec.is_object()) malformed(where, "ledger is not an object");
    static const Fields<11> kLedger({"mode", "result", "no_candidates_stage", "degrade_flags", "start_time",
                                     "odds_status_counts", "zero_filled_count", "dropped_by_U", "dropped_by_budget",
                                     "short_picks", "short_partners"});
    const auto [mode, result, stage, degrade_flags, start_time, counts, zero_filled, dropped_by_U, dropped_by_budget,
                short_picks, short_partners] = kLedger.of(rec);
    const Where at = where.in("ledger");
    out.present = true;
    out.mode = text(mode, "mode", at);
    out.result = text(result, "result", at);
    if (stage.present()) {
      if (stage.is_null()) {
        out.stage_key = StageKey::null;
      } else {
        out.stage_key = StageKey::text;
        out.stage = text(stage, "no_candidates_stage", at);
      }
    }
    out.degrade_flags = text(degrade_flags, "degrade_flags", at);
    out.start_time = text(start_time, "start_time", at);
    // A counter left out counts 0.
    out.odds_status_begin = static_cast<std::uint32_t>(doc_.odds_status.size());
    if (counts.present() && !counts.is_null()) {
      if (!counts.is_object()) malformed(at, "odds_status_counts is not an object");
      counts.for_members_sorted([&](std::string_view word, View n) {
        doc_.odds_status.push_back({intern(word), count(n, "odds_status_counts." + std::string(word), at)});
      });
    }
    out.odds_status_end = static_cast<std::uint32_t>(doc_.odds_status.size());
    out.zero_filled_count = count(zero_filled, "zero_filled_count", at);
    out.dropped_by_U = count(dropped_by_U, "dropped_by_U", at);
    out.dropped_by_budget = count(dropped_by_budget, "dropped_by_budget", at);
    out.short_picks = count(short_picks, "short_picks", at);
    out.short_partners = count(short_partners, "short_partners", at);
  }

  void bet(View rec, const Where& where) {
    if (!rec.is_object()) malformed(where, "a bet row is not an object");
    static const Fields<8> kBet({"mode", "bet_type", "combo", "stake_yen", "bet_priority", "odds_used_x10",
                                 "odds_provenance", "degrade_flags"});
    const auto [mode, bet_type_v, combo, stake, priority, odds_used, provenance, degrade_flags] = kBet.of(rec);
    const Where at = where.in("bet");
    Bet b;
    b.mode = text(mode, "mode", at);
    b.bet_type = bet_type(bet_type_v, at);
    b.combo = text(combo, "combo", at);
    b.stake_yen = amount(stake, "stake_yen", at);
    b.bet_priority = integer(priority, "bet_priority", at);
    b.odds_used_x10 = integer(odds_used, "odds_used_x10", at);
    b.odds_provenance = text(provenance, "odds_provenance", at);
    b.degrade_flags = text(degrade_flags, "degrade_flags", at);
    doc_.bets.push_back(b);
  }

  void settlement(View rec, const Where& where) {
    if (!rec.is_object()) malformed(where, "a settlement row is not an object");
    static const Fields<6> kSettlement({"mode", "bet_type", "combo", "settle_status", "stake_yen", "return_yen"});
    const auto [mode, bet_type_v, combo, status_v, stake, returned] = kSettlement.of(rec);
    const Where at = where.in("settlement");
    Settlement s;
    s.mode = text(mode, "mode", at);
    s.bet_type = bet_type(bet_type_v, at);
    s.combo = text(combo, "combo", at);
    s.status_text = text(status_v, "settle_status", at);
    const std::string& status = doc_.text(s.status_text);
    s.status = s.status_text == NO_TEXT ? SettleStatus::other
               : status == "hit"        ? SettleStatus::hit
               : status == "miss"       ? SettleStatus::miss
               : status == "refunded"   ? SettleStatus::refunded
                                        : SettleStatus::other;
    s.stake_yen = amount(stake, "stake_yen", at);
    s.return_yen = amount(returned, "return_yen", at);
    doc_.settlements.push_back(s);
  }

  ResultsDoc& doc_;
  std::vector<Slot> slots_;
  std::string bytes_;
  std::size_t interned_ = 0;
  std::vector<std::pair<TextId, Vote>> pending_votes_;
  std::vector<std::pair<TextId, Pool>> pending_pools_;
  std::vector<std::pair<TextId, RaceAxes>> pending_axes_;
  std::vector<std::pair<TextId, ComboOdds>> pending_final_ref_, pending_gap_;
};

// The reader's event handler: races and the side tables are captured one
// record at a time and turned into typed rows; header, confidence,
// gatekeeper report and cli block are kept whole; every other top-level
// value is skipped. The events come from the plain-form scanner or from the
// shared reader (NlohmannEvents below); a text that is not stable is copied
// when it is kept.
class Handler {
 public:
  explicit Handler(ResultsDoc& doc) : doc_(doc), builder_(doc) {}

  bool null() { return scalar(Kind::null, [](Node&) {}); }
  bool boolean(bool v) {
    return scalar(Kind::boolean, [v](Node& n) { n.truth = v; });
  }
  bool integer(std::int64_t v) {
    return scalar(Kind::integer, [v](Node& n) { n.integer = v; });
  }
  bool unsigned_integer(std::uint64_t v) {
    return scalar(Kind::unsigned_integer, [v](Node& n) { n.unsigned_integer = v; });
  }
  bool floating(double v) {
    return scalar(Kind::floating, [v](Node& n) { n.floating = v; });
  }
  bool big_integer(std::string_view digits, bool stable) { return text_scalar(Kind::big_integer, digits, stable); }
  bool string(std::string_view v, bool stable) { return text_scalar(Kind::string, v, stable); }
  bool start_object() { return open(Kind::object); }
  bool start_array() { return open(Kind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string_view k, bool stable) {
    if (capturing_) {
      record_.key(k, stable);
    } else if (skip_ == 0 && depth_ == 1) {
      top_ = k == "races"            ? Top::races
             : k == "votes"          ? Top::votes
             : k == "race_axes"      ? Top::race_axes
             : k == "odds_final_ref" ? Top::final_ref
             : k == "odds_gap"       ? Top::gap
             : k == "header"         ? Top::header
             : k == "confidence"     ? Top::confidence
             : k == "gate_report"    ? Top::gate_report
             : k == "run_digest"     ? Top::run_digest
             : k == "cli"            ? Top::cli
                                     : Top::other;
    } else if (skip_ == 0 && depth_ == 2 && keyed_by_race()) {
      entry_key_.assign(k);
      ++side_table().entries;
    }
    return true;
  }

  void parse_error(std::size_t position, const nlohmann::detail::exception& ex) {
    error_ = "JSON parse error near byte " + std::to_string(position) + ": " + ex.what();
  }

  // The container just started is skipped whole: its contents need no events.
  bool skipping() const { return !capturing_ && skip_ > 0; }

  // The text of a top-level member as the document holds it (from the plain
  // reader only): the header's and the races' are kept for the run digest.
  void member_bytes(std::string_view bytes) {
    if (top_ == Top::header) seal_.header = bytes;
    if (top_ == Top::races) seal_.races = bytes;
  }

  const std::string& error() const { return error_; }
  void finish() { builder_.finish(); }

  // What the run digest is checked with: the stored digest, and the texts of
  // the header and the races when the plain reader read them.
  struct Seal {
    bool text = false;  // run_digest is a text (doc.has_run_digest: it is there)
    std::string stored;
    std::string_view header, races;
  };
  const Seal& seal() const { return seal_; }

 private:
  enum class Top { other, races, votes, race_axes, final_ref, gap, header, confidence, gate_report, run_digest, cli };
  enum class Target { race, votes_race, axes_race, final_ref_race, gap_race, header, confidence, gate_report, cli };

  bool keyed_by_race() const {
    return top_ == Top::votes || top_ == Top::race_axes || top_ == Top::final_ref || top_ == Top::gap;
  }
  SideTable& side_table() {
    return top_ == Top::votes ? doc_.votes_table
           : top_ == Top::race_axes ? doc_.race_axes_table
           : top_ == Top::final_ref ? doc_.final_ref_table
                                    : doc_.odds_gap_table;
  }
  // The target of an element of the race list or of a map keyed by race.
  Target entry_target() const {
    switch (top_) {
      case Top::races: return Target::race;
      case Top::race_axes: return Target::axes_race;
      case Top::final_ref: return Target::final_ref_race;
      case Top::gap: return Target::gap_race;
      default: return Target::votes_race;
    }
  }

  int nesting() const { return depth_ + skip_ + static_cast<int>(record_.open()); }

  bool text_scalar(Kind kind, std::string_view text, bool stable) {
    if (!capturing_ && skip_ == 0 && depth_ == 1 && top_ == Top::run_digest) seal_.stored.assign(text);
    return scalar(kind, [&](Node& n) { n.text = record_.keep(text, stable); });
  }

  // Puts a scalar into the record being captured (after begin()): its node
  // is filled where it lies (a node built apart and copied in costs the
  // copy a stall on every value).
  template <class Fill>
  void place(Kind kind, Fill& fill) {
    fill(record_.scalar(kind));
  }

  template <class Fill>
  bool scalar(Kind kind, Fill&& fill) {
    if (capturing_) {
      place(kind, fill);
      return record_.done() ? complete() : true;
    }
    if (skip_ > 0) return true;
    if (depth_ == 0) return true;  // not a record: the document holds none of its keys
    if (depth_ == 1) {
      if (kind == Kind::null) return true;  // counts as absent
      switch (top_) {
        case Top::races: return fail("races is not a list");
        case Top::votes:
        case Top::race_axes:
        case Top::final_ref:
        case Top::gap: return true;  // optional material that is not a record counts as absent
        case Top::header:
        case Top::confidence:
        case Top::gate_report:
        case Top::cli:
          begin(top_target());
          place(kind, fill);
          return complete();
        case Top::run_digest:
          doc_.has_run_digest = true;
          seal_.text = kind == Kind::string;
          return true;
        case Top::other: return true;
      }
    }
    // a scalar element of the race list or of a map keyed by race
    begin(entry_target());
    place(kind, fill);
    return complete();
  }

  bool open(Kind type) {
    if (nesting() + 1 > kMaxDepth) return fail("JSON parse error: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    if (capturing_) {
      record_.start(type);
      return true;
    }
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 0) {
      if (type != Kind::object) {
        skip_ = 1;  // not a record: the document holds none of its keys
        return true;
      }
      doc_.record = true;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      switch (top_) {
        case Top::races:
          if (type != Kind::array) return fail("races is not a list");
          doc_.races.clear();
          doc_.has_races = true;
          depth_ = 2;
          return true;
        case Top::votes:
        case Top::race_axes:
        case Top::final_ref:
        case Top::gap:
          if (type != Kind::object) {
            skip_ = 1;  // optional material that is not a record counts as absent
            return true;
          }
          if (top_ == Top::votes) doc_.has_votes = true;
          side_table() = SideTable{true, 0};
          depth_ = 2;
          return true;
        case Top::header:
        case Top::confidence:
        case Top::gate_report:
        case Top::cli:
          begin(top_target());
          record_.start(type);
          return true;
        case Top::run_digest:
          doc_.has_run_digest = true;
          seal_.text = false;
          skip_ = 1;
          return true;
        case Top::other: skip_ = 1; return true;
      }
    }
    begin(entry_target());
    record_.start(type);
    return true;
  }

  bool close() {
    if (capturing_) {
      record_.end();
      return record_.done() ? complete() : true;
    }
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    --depth_;
    return true;
  }

  Target top_target() const {
    if (top_ == Top::cli) return Target::cli;
    return top_ == Top::header ? Target::header : top_ == Top::confidence ? Target::confidence : Target::gate_report;
  }

  void begin(Target target) {
    capturing_ = true;
    target_ = target;
    record_.reset();
  }

  bool complete() {
    capturing_ = false;
    const View value = record_.root();
    try {
      switch (target_) {
        case Target::race: builder_.race(value); break;
        case Target::votes_race: builder_.votes_of_race(entry_key_, value); break;
        case Target::axes_race: builder_.axes_of_race(entry_key_, value); break;
        case Target::final_ref_race: builder_.odds_of_race(entry_key_, value, false); break;
        case Target::gap_race: builder_.odds_of_race(entry_key_, value, true); break;
        case Target::header:
          doc_.header = to_json(value);
          doc_.header_fields = header_fields_of(doc_.header);
          doc_.has_header = true;
          break;
        case Target::confidence:
          doc_.confidence = confidence_of(to_json(value));
          doc_.has_confidence = true;
          break;
        case Target::gate_report:
          doc_.gate = gate_of(to_json(value));
          doc_.has_gate_report = true;
          break;
        case Target::cli:
          doc_.cli = CliFields{text_at(to_json(value), "odds")};
          doc_.has_cli = true;
          break;
      }
    } catch (const common::ValueError& e) {
      return fail(e.message());
    }
    return true;
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  ResultsDoc& doc_;
  Builder builder_;
  Record record_;
  int depth_ = 0;
  int skip_ = 0;
  bool capturing_ = false;
  Top top_ = Top::other;
  Target target_ = Target::race;
  std::string entry_key_;
  std::string error_;
  Seal seal_;
};

// The shared reader's events, handed on to the handler.
class NlohmannEvents {
 public:
  explicit NlohmannEvents(Handler& h) : h_(h) {}

  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return h_.null(); }
  bool boolean(bool v) { return h_.boolean(v); }
  bool number_integer(number_integer_t v) { return h_.integer(v); }
  bool number_unsigned(number_unsigned_t v) { return h_.unsigned_integer(v); }
  // An integer past 64 bits reaches here as a double.
  bool number_float(number_float_t v, const string_t& text) {
    return integer_literal(text) ? h_.big_integer(text, false) : h_.floating(v);
  }
  bool string(string_t& v) { return h_.string(v, false); }
  bool binary(binary_t&) { return h_.null(); }  // never from JSON text
  bool start_object(std::size_t) { return h_.start_object(); }
  bool start_array(std::size_t) { return h_.start_array(); }
  bool end_object() { return h_.end_object(); }
  bool end_array() { return h_.end_array(); }
  bool key(string_t& k) { return h_.key(k, false); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    h_.parse_error(position, ex);
    return false;
  }

 private:
  Handler& h_;
};

struct CacheKey {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

constexpr std::size_t kCacheEntries = 4;

}  // namespace

const std::string& ResultsDoc::text(TextId id) const {
  static const std::string kEmpty;
  return id == NO_TEXT || id >= texts.size() ? kEmpty : texts[id];
}

TextId ResultsDoc::find_text(std::string_view wanted) const {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == wanted) return static_cast<TextId>(i);
  }
  return NO_TEXT;
}

const RaceAxes* ResultsDoc::axes_of(const Race& race) const {
  return race.axes == NO_AXES || race.axes >= race_axes.size() ? nullptr : &race_axes[race.axes];
}

std::string ResultsDoc::mode() const { return header_fields.mode.value_or(""); }

std::size_t ResultsDoc::approx_bytes() const {
  std::size_t bytes = sizeof(ResultsDoc);
  for (const std::string& t : texts) bytes += sizeof(std::string) + (t.capacity() > 15 ? t.capacity() + 1 : 0);
  bytes += races.capacity() * sizeof(Race) + bets.capacity() * sizeof(Bet) +
           settlements.capacity() * sizeof(Settlement) + odds_status.capacity() * sizeof(CountEntry) +
           votes.capacity() * sizeof(Vote) + pools.capacity() * sizeof(Pool) +
           race_axes.capacity() * sizeof(RaceAxes) + (final_ref.capacity() + odds_gap.capacity()) * sizeof(ComboOdds);
  bytes += header.dump().size() * 4 + sizeof(GateWarning) * gate.warnings.capacity();
  return bytes;
}

namespace {

std::string run_digest_of(std::string_view header, std::string_view races) {
  engine::RunDigest digest;
  digest.add(header);
  digest.races();
  digest.add(races);
  return digest.finish();
}

// A document with a run digest is one the runner wrote: the digest of its
// header and races must be the one stored. A document in the runner's
// canonical form gives their bytes as they stand; for any other text (or a
// digest that does not match them) the two members are read once more and
// written canonically, so that only a changed value is refused. A document
// lacking one of the three is incomplete, which the screens refuse.
void check_run_digest(const ResultsDoc& doc, const Handler::Seal& seal, std::string_view text) {
  if (!doc.has_run_digest) return;
  if (!seal.text) throw common::ValueError("results document: run_digest is not a text");
  if (!doc.has_header || !doc.has_races) return;
  std::string header, races;
  if (!seal.header.empty() && !seal.races.empty()) {
    if (run_digest_of(seal.header, seal.races) == seal.stored) return;
    header = common::canonical_json(common::parse_json(seal.header));
    races = common::canonical_json(common::parse_json(seal.races));
  } else {
    // The shared reader gives no member's text: the document whole.
    const json whole = common::parse_json(text);
    header = common::canonical_json(common::member(whole, "header"));
    races = common::canonical_json(common::member(whole, "races"));
  }
  if (run_digest_of(header, races) == seal.stored) return;
  throw common::ValueError("results document: run_digest does not match header and races");
}

}  // namespace

ResultsDoc parse_results_doc(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") throw common::JsonParseError("JSON parse error: byte-order mark at the start");
  {
    // The plain form the runner writes, read at once.
    ResultsDoc doc;
    Handler handler(doc);
    if (scan_detail::scan(text, handler, kMaxDepth) && handler.error().empty()) {
      check_run_digest(doc, handler.seal(), text);
      handler.finish();
      return doc;
    }
  }
  // Anything else, refusals included: the shared reader, which names the fault.
  ResultsDoc doc;
  Handler handler(doc);
  NlohmannEvents events(handler);
  const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &events);
  if (!ok || !handler.error().empty()) {
    const std::string& error = handler.error();
    if (error.rfind("JSON parse error", 0) == 0) throw common::JsonParseError(error);
    throw common::ValueError("results document: " + (error.empty() ? std::string("unreadable JSON") : error));
  }
  check_run_digest(doc, handler.seal(), text);
  handler.finish();
  return doc;
}

ResultsDoc from_json(const json& doc) { return parse_results_doc(common::canonical_json(doc)); }

std::shared_ptr<const ResultsDoc> load_results_doc(const fs::path& path) {
  static std::mutex mutex;
  // The last document read is kept for the screens that read it next; the
  // others only while something else holds them (the document shown), so a
  // document replaced goes from memory with its screens.
  static std::shared_ptr<const ResultsDoc> latest;
  static std::list<std::pair<CacheKey, std::weak_ptr<const ResultsDoc>>> cache;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw common::FileSystemError("results document: cannot read " + path.string());
  }
  const CacheKey key{fs::absolute(path).lexically_normal().string(), static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     static_cast<std::uint64_t>(st.st_ino)};
  {
    std::lock_guard lock(mutex);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->first != key) continue;
      if (std::shared_ptr<const ResultsDoc> doc = it->second.lock()) {
        cache.splice(cache.begin(), cache, it);
        return doc;
      }
      cache.erase(it);
      break;
    }
  }
  auto doc = std::make_shared<const ResultsDoc>(parse_results_doc(common::read_file(path)));
  std::shared_ptr<const ResultsDoc> before;
  std::lock_guard lock(mutex);
  cache.remove_if([](const auto& entry) { return entry.second.expired(); });
  cache.emplace_front(key, doc);
  while (cache.size() > kCacheEntries) cache.pop_back();
  before = std::exchange(latest, doc);
  return doc;
}

}  // namespace trv::screens::results_doc

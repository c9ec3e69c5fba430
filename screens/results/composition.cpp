/*
 * Builds the data of one composition chart by counting rows into buckets, sorting them and giving
 * each its share. population_composition settles the denominator first, then returns early with a
 * reason and `available` still false when nothing is there to count or a needed table is lacking.
 * Otherwise one counting helper merges the rows by bucket key, and for ninki and track_baba it
 * also takes zero counts that add the empty combinations. Shares come last, when the counts are
 * final.
 */
#include "screens/results/composition.hpp"

#include <algorithm>
#include <unordered_map>

#include "common/numeric.hpp"
#include "screens/results/results_lines.hpp"
#include "screens/results/results_rows.hpp"
#include "screens/shared/builder_core.hpp"

namespace trv::screens::results_model {

using common::json;
using common::ordered_json;

namespace {

bool single_axis(std::string_view axis) {
  return std::find(COMPOSITION_AXES.begin(), COMPOSITION_AXES.end(), axis) != COMPOSITION_AXES.end();
}

// The race_axes fields a chart needs.
std::vector<AxisField> needed_keys(std::string_view axis) {
  if (axis == "class") return {AxisField::class_code};
  if (axis == "track") return {AxisField::track_kind};
  if (axis == "baba") return {AxisField::baba_code};
  if (axis == "distance") return {AxisField::distance};
  if (axis == "track_baba") return {AxisField::track_kind, AxisField::baba_code};
  return {};
}

// The bucket of one race of the population.
Bucket race_bucket(const ResultsDoc& doc, std::string_view axis, const RaceAxes* axes) {
  if (axis == "track_baba") return detail::composition_cross_key(doc, axis, axes);
  Bucket b = detail::composition_key(doc, axis, axes);
  if (axis == "track") {
    // The hue is derived from the first sort position, so a track bucket must carry an integer
    // there.
    const auto rank = std::get<std::int64_t>(b.pos.front());
    b.hue = detail::composition_series_pos(rank, b.mute, COMPOSITION_HUE_MAX);
  }
  return b;
}

}  // namespace

std::string_view composition_basis(std::string_view axis) { return axis == "ninki" ? "bet_points" : "population"; }

std::int64_t share_bp(std::int64_t n, std::int64_t total) {
  // The product is formed in big integers, so n times 10000 cannot overflow. 1 of 32 is 312.5 and
  // gives 313; 1 of 3 gives 3333, so three equal buckets add up to 9999, not 10000.
  const mpz_class bp = common::round_half_up(common::rational(mpz_class(std::to_string(n)) * 10000, mpz_class(std::to_string(total))));
  return *common::to_int64(bp);
}

ordered_json CompositionBucket::to_json() const {
  ordered_json out = ordered_json::object();
  out["key"] = bucket.key;
  out["label"] = bucket.label;
  out["n"] = n;
  out["share_bp"] = share_bp;
  out["mute"] = bucket.mute;
  if (bucket.hue) out["hue"] = *bucket.hue;
  if (bucket.step) out["step"] = *bucket.step;
  return out;
}

ordered_json Composition::to_json() const {
  ordered_json out = ordered_json::object();
  out["axis"] = axis;
  out["basis"] = basis;
  out["available"] = available;
  out["reason"] = reason ? ordered_json(*reason) : ordered_json(nullptr);
  out["n_total"] = n_total;
  out["buckets"] = ordered_json::array();
  for (const CompositionBucket& b : buckets) out["buckets"].push_back(b.to_json());
  return out;
}

Composition population_composition(const ResultsDoc& doc, std::string_view axis) {
  if (!single_axis(axis) && axis != COMPOSITION_CROSS_AXES[0]) {
    std::vector<std::string_view> all(COMPOSITION_AXES.begin(), COMPOSITION_AXES.end());
    all.insert(all.end(), COMPOSITION_CROSS_AXES.begin(), COMPOSITION_CROSS_AXES.end());
    throw UIReject("UI_COMPOSITION_AXIS_UNKNOWN", "母集団の構成に未知の軸: " +
                                                      common::literal_text(axis, common::Quote::kBare) +
                                                      "（値域=" + quoted_list(all) + "）");
  }
  Composition c;
  c.axis = std::string(axis);
  c.basis = std::string(composition_basis(axis));
  const bool bets = c.basis == "bet_points";
  std::vector<DecidedBetRow> rows;
  if (bets) {
    rows = detail::decided_bet_rows(doc, doc.mode());
    c.n_total = static_cast<std::int64_t>(rows.size());
  } else {
    c.n_total = static_cast<std::int64_t>(doc.races.size());
  }
  // Tested before the tables, so an empty population is reported as such even if tables are
  // missing too. It also keeps a zero total away from share_bp.
  if (c.n_total == 0) {
    c.reason = std::string(bets ? COMPOSITION_EMPTY_BETS_REASON : COMPOSITION_EMPTY_REASON);
    return c;
  }
  const std::vector<AxisField> needed = needed_keys(axis);
  if (!needed.empty()) {
    if (!doc.race_axes_table.present) {
      c.reason = "no_race_axes";
      return c;
    }
    // One needed field with a lacking count above 0 withholds the whole chart; the remaining races
    // are not charted alone.
    const bool lacking = std::any_of(needed.begin(), needed.end(), [&](AxisField f) {
      return doc.race_axes_lacking[static_cast<std::size_t>(f)] > 0;
    });
    if (doc.race_axes_table.entries == 0 || lacking) {
      c.reason = "no_axis_material";
      return c;
    }
  }
  if (axis == "ninki" && (!doc.votes_table.present || doc.votes_table.entries == 0)) {
    c.reason = "no_votes";
    return c;
  }

  std::unordered_map<std::string, std::size_t> at;
  // Maps a key to its index in c.buckets; an index stays valid when push_back moves the vector.
  // The first bucket of a key supplies label and colours, later ones add their n and nothing else.
  const auto count = [&](Bucket&& b, std::int64_t n) {
    auto [it, fresh] = at.try_emplace(b.key, c.buckets.size());
    if (fresh) c.buckets.push_back({std::move(b), 0, 0});
    c.buckets[it->second].n += n;
  };
  if (bets) {
    const AxisContext ctx(doc, "ninki");
    for (const DecidedBetRow& row : rows) {
      Bucket b = detail::axis_key("ninki", row, ctx);
      b.mute = b.none;
      count(std::move(b), 1);
    }
    // A count of 0 adds the bands without bets and leaves those already counted unchanged.
    for (Bucket& b : detail::band_grid("ninki")) count(std::move(b), 0);
  } else {
    for (const results_doc::Race& race : doc.races) count(race_bucket(doc, axis, doc.axes_of(race)), 1);
    if (axis == "track_baba") {
      // Every track with every going of the tables, keyed as a race holding those codes would be.
      ResultsDoc codes;
      RaceAxes entry;
      for (const auto& track : detail::composition_labels("track_kind")) {
        for (const auto& going : detail::composition_labels("baba_code")) {
          // The 0 and 1 set in the fields below follow this order, track code then going code, so
          // both must change together.
          codes.texts = {track.code_value, going.code_value};
          entry.fields[static_cast<std::size_t>(AxisField::track_kind)] = {results_doc::AxisState::value, 0, {}};
          entry.fields[static_cast<std::size_t>(AxisField::baba_code)] = {results_doc::AxisState::value, 1, {}};
          count(detail::composition_cross_key(codes, axis, &entry), 0);
        }
      }
    }
  }
  // The bucket without a value goes last whatever its position. The rest sort by position, then by
  // key; keys are unique here, so the order is fully determined.
  std::stable_sort(c.buckets.begin(), c.buckets.end(), [](const CompositionBucket& a, const CompositionBucket& b) {
    const bool an = a.bucket.key == VALUE_NONE_KEY, bn = b.bucket.key == VALUE_NONE_KEY;
    if (an != bn) return bn;
    if (a.bucket.pos != b.bucket.pos) return a.bucket.pos < b.bucket.pos;
    return a.bucket.key < b.bucket.key;
  });
  for (CompositionBucket& b : c.buckets) b.share_bp = share_bp(b.n, c.n_total);
  c.available = true;
  return c;
}

}  // namespace trv::screens::results_model

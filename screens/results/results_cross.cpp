/*
 * Groups the decided bets of one mode by a pair of views and sums them into cells.
 * axes_cross_table rejects a bad pair, then asks the gate of both sides; a refusal leaves a table
 * without cells that carries the reason. Otherwise two Side objects turn a row into its vertical
 * and horizontal bucket, and the joined key finds or opens the cell that takes the row's sums. The
 * sides note the keys they meet on the way, so names() has to run after the loop.
 */
#include "screens/results/results_cross.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

#include "screens/results/results_lines.hpp"
#include "screens/results/results_rows.hpp"
#include "screens/shared/builder_core.hpp"

namespace trv::screens::results_model {

using common::json;
using common::ordered_json;

namespace {

// Returns the reason a side cannot be shown, or null when it can. Distance has its own rule: one
// race_axes entry lacking the field is enough to refuse the view, however many others hold it. The
// caller reuses rows if axis_gate has filled it.
std::optional<std::string> side_gate(const ResultsDoc& doc, std::string_view view, std::string_view mode,
                                     std::optional<std::vector<DecidedBetRow>>& rows) {
  if (view == "distance") {
    if (!doc.race_axes_table.present) return "no_race_axes";
    if (doc.race_axes_table.entries == 0 ||
        doc.race_axes_lacking[static_cast<std::size_t>(AxisField::distance)] > 0) {
      return "no_axis_material";
    }
    return std::nullopt;
  }
  return detail::axis_gate(doc, view, mode, rows);
}

// Buckets one side of the rows, reusing the bucket of the previous row when
// the view depends on the race alone.
class Side {
 public:
  Side(const ResultsDoc& doc, std::string_view view) : doc_(doc), view_(view), ctx_(doc, view) {}

  // The reference points at last_, which a later call on the same Side may overwrite. A vertical
  // and a horizontal bucket can be held together because they come from two objects.
  const Bucket& of(const DecidedBetRow& row) {
    const bool per_race = view_ != "odds" && view_ != "ninki";
    if (!per_race || row.race != last_race_) {
      last_ = view_ == "distance" ? detail::composition_key(doc_, "distance", doc_.axes_of(doc_.races[row.race]))
                                  : detail::axis_key(view_, row, ctx_);
      last_race_ = row.race;
    }
    return last_;
  }

  // The first position and label of each key met.
  void note(const std::string& key, const SortPos& pos, const std::string& label) {
    names_.try_emplace(key, pos, label);
  }

  // Sorts pointers to the map's entries, then copies keys and labels in step, so index i of both
  // lists names the same row or column.
  CrossNames names() const {
    std::vector<const std::pair<const std::string, std::pair<SortPos, std::string>>*> order;
    for (const auto& entry : names_) order.push_back(&entry);
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
      // False sorts before true, so the none key lands last whatever its position.
      const bool an = a->first == VALUE_NONE_KEY, bn = b->first == VALUE_NONE_KEY;
      return std::tie(an, a->second.first, a->first) < std::tie(bn, b->second.first, b->first);
    });
    CrossNames out;
    for (const auto* entry : order) {
      out.keys.push_back(entry->first);
      out.labels.push_back(entry->second.second);
    }
    return out;
  }

 private:
  const ResultsDoc& doc_;
  std::string_view view_;
  AxisContext ctx_;
  Bucket last_;
  // Matches no race index, so the first row computes its bucket.
  std::uint32_t last_race_ = 0xFFFFFFFFu;
  std::map<std::string, std::pair<SortPos, std::string>> names_;
};

struct Placed {
  CrossCell cell;
  SortPos v_pos, h_pos;
};

}  // namespace

// A return of 850 on a stake of 1000 is 85%, which leaves here as 85.
std::string CrossCell::recovery_short() const {
  std::string rate = results_lines::format_percent_ratio(cell.sums.sum_return, cell.sums.sum_stake, 0);
  if (!rate.empty() && rate.back() == '%') rate.pop_back();
  return rate;
}

ordered_json CrossCell::to_json() const {
  ordered_json out = cell.to_json();
  out["v_key"] = v_key;
  out["h_key"] = h_key;
  out["v_label"] = v_label;
  out["h_label"] = h_label;
  out["recovery_short"] = recovery_short();
  return out;
}

ordered_json CrossTable::to_json() const {
  ordered_json out = ordered_json::object();
  out["available"] = available;
  out["reason"] = reason ? ordered_json(*reason) : ordered_json(nullptr);
  out["cells"] = ordered_json::array();
  for (const CrossCell& c : cells) out["cells"].push_back(c.to_json());
  out["warning"] = AXES_BIAS_WARNING;
  out["v_axis"] = v_axis;
  out["h_axis"] = h_axis;
  out["row_keys"] = rows.keys;
  out["row_labels"] = rows.labels;
  out["col_keys"] = cols.keys;
  out["col_labels"] = cols.labels;
  return out;
}

// Membership is tested before equality, so one unknown name given twice is reported as unknown,
// not as a repeat.
void require_cross_pair(std::string_view v_axis, std::string_view h_axis) {
  for (std::string_view view : {v_axis, h_axis}) {
    if (std::find(CROSS_AXES.begin(), CROSS_AXES.end(), view) == CROSS_AXES.end()) {
      throw UIReject("UI_CROSS_AXIS_UNKNOWN", "未知の見方: " + common::literal_text(view, common::Quote::kBare) + "（値域=" +
                                                  quoted_list(CROSS_AXES) + "）");
    }
  }
  if (v_axis == h_axis) throw UIReject("UI_CROSS_AXIS_SAME", "縦軸と横軸に同じ見方は選べません: " +
                                                                  common::literal_text(v_axis, common::Quote::kBare));
}

CrossTable axes_cross_table(const ResultsDoc& doc, std::string_view v_axis, std::string_view h_axis,
                            std::string_view mode) {
  require_cross_pair(v_axis, h_axis);
  CrossTable table;
  table.v_axis = std::string(v_axis);
  table.h_axis = std::string(h_axis);
  std::optional<std::vector<DecidedBetRow>> rows;
  // The vertical side is asked first, so its reason is reported when both would refuse.
  for (std::string_view view : {v_axis, h_axis}) {
    if (auto reason = side_gate(doc, view, mode, rows)) {
      table.reason = std::move(reason);
      return table;
    }
  }
  if (!rows) rows = detail::decided_bet_rows(doc, mode);
  Side v(doc, v_axis), h(doc, h_axis);
  std::vector<Placed> placed;
  // Maps a joined key to an index in placed. Indexes survive the vector's growth but not the sort
  // below, so the map must not be used after the loop.
  std::unordered_map<std::string, std::size_t> at;
  const std::string none_key(VALUE_NONE_KEY), none_label(VALUE_NONE_LABEL);
  for (const DecidedBetRow& row : *rows) {
    const Bucket& vb = v.of(row);
    const Bucket& hb = h.of(row);
    // One side without a value sends the bet to the single none cell. The other side's key is then
    // not noted, so a class met only in such bets gets no row.
    const bool none = vb.none || hb.none;
    const std::string key = none ? none_key : vb.key + std::string(COMPOSITION_CROSS_KEY_SEP) + hb.key;
    auto [it, fresh] = at.try_emplace(key, placed.size());
    if (fresh) {
      Placed p;
      p.cell.cell.bucket.key = key;
      p.cell.cell.bucket.none = none;
      if (none) {
        p.cell.cell.bucket.label = none_label;
        p.cell.v_key = p.cell.h_key = none_key;
        p.cell.v_label = p.cell.h_label = none_label;
      } else {
        p.cell.cell.bucket.label = vb.label + std::string(CROSS_LABEL_SEP) + hb.label;
        p.cell.v_key = vb.key;
        p.cell.h_key = hb.key;
        p.cell.v_label = vb.label;
        p.cell.h_label = hb.label;
        p.v_pos = vb.pos;
        p.h_pos = hb.pos;
      }
      placed.push_back(std::move(p));
    }
    if (none) {
      // Both sides list the none key, so the none cell has a row and a column to stand in.
      v.note(none_key, vb.pos, none_label);
      h.note(none_key, hb.pos, none_label);
    } else {
      v.note(vb.key, vb.pos, vb.label);
      h.note(hb.key, hb.pos, hb.label);
    }
    placed[it->second].cell.cell.sums.add(row, doc.text(doc.races[row.race].race_id));
  }
  // Orders cells by row, then by column within the row. When just one of the two is none,
  // returning bn puts the other first.
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    const bool an = a.cell.cell.bucket.none, bn = b.cell.cell.bucket.none;
    if (an != bn) return bn;
    return std::tie(a.v_pos, a.cell.v_key, a.h_pos, a.cell.h_key, a.cell.cell.bucket.key) <
           std::tie(b.v_pos, b.cell.v_key, b.h_pos, b.cell.h_key, b.cell.cell.bucket.key);
  });
  for (Placed& p : placed) table.cells.push_back(std::move(p.cell));
  table.rows = v.names();
  table.cols = h.names();
  table.available = true;
  return table;
}

}  // namespace trv::screens::results_model

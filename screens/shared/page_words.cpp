/*
 * Gathers the constant label tables into one ordered JSON object, with the navigation words and
 * the mask label nested under "frame" and each other table under its own key. Keys keep their
 * insertion order, so the order of these assignments is the order in the answer.
 */
#include "screens/shared/page_words.hpp"

#include "screens/shared/label_json.hpp"

namespace trv::screens::page_words {

using common::ordered_json;

ordered_json page_words_view() {
  ordered_json frame = ordered_json::object();
  frame["nav_label"] = NAV_LABEL;
  frame["nav"] = wording::labels_json(NAV);
  frame["mask"] = MASK_LABEL;
  ordered_json out = ordered_json::object();
  out["frame"] = std::move(frame);
  out["pager"] = wording::labels_json(PAGER);
  out["progress"] = wording::labels_json(PROGRESS);
  out["confirm"] = wording::labels_json(CONFIRM);
  out["joiners"] = wording::labels_json(JOINERS);
  out["summary"] = wording::labels_json(SUMMARY);
  out["detail"] = wording::labels_json(DETAIL);
  out["run"] = wording::labels_json(RUN);
  out["rules"] = wording::labels_json(RULES);
  out["index"] = wording::labels_json(INDEX);
  out["popup"] = wording::labels_json(POPUP);
  return out;
}

}  // namespace trv::screens::page_words

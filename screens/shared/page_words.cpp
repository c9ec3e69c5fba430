#include "screens/shared/page_words.hpp"

namespace trv::screens::page_words {

namespace {

using common::ordered_json;

template <std::size_t N>
ordered_json object_of(const wording::LabelTable<N>& table) {
  ordered_json out = ordered_json::object();
  for (const wording::Label& item : table) out[std::string(item.code)] = item.text;
  return out;
}

}  // namespace

ordered_json page_words_view() {
  ordered_json frame = ordered_json::object();
  frame["nav_label"] = NAV_LABEL;
  frame["nav"] = object_of(NAV);
  frame["mask"] = MASK_LABEL;
  ordered_json out = ordered_json::object();
  out["frame"] = std::move(frame);
  out["pager"] = object_of(PAGER);
  out["progress"] = object_of(PROGRESS);
  out["confirm"] = object_of(CONFIRM);
  out["joiners"] = object_of(JOINERS);
  out["summary"] = object_of(SUMMARY);
  out["detail"] = object_of(DETAIL);
  out["run"] = object_of(RUN);
  out["rules"] = object_of(RULES);
  out["index"] = object_of(INDEX);
  out["popup"] = object_of(POPUP);
  return out;
}

}  // namespace trv::screens::page_words

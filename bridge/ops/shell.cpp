// The shell's operations: the share mask over every screen, and the words
// of the page's own controls, read once at start-up.

#include "bridge/ops/ops.hpp"
#include "screens/shared/page_words.hpp"

namespace trv::bridge::ops {

namespace {

using screens::edit_ops::truthy;

ordered_json set_mask(Api& api, const Args& a) {
  Page::set_mask(api, truthy(a.value("flag")));
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out.update(Page::mask_flags(api));
  return out;
}

ordered_json page_words(Api&, const Args&) {
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["words"] = screens::page_words::page_words_view();
  return out;
}

}  // namespace

void add_shell(std::vector<PageOp>& rows) {
  rows.push_back({"set_mask", {"flag"}, set_mask});
  rows.push_back({"page_words", {}, page_words});
}

}  // namespace trv::bridge::ops

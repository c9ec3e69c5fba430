// The shell's operations: the share mask over every screen.

#include "bridge/ops/ops.hpp"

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

}  // namespace

void add_shell(std::vector<PageOp>& rows) { rows.push_back({"set_mask", {"flag"}, set_mask}); }

}  // namespace trv::bridge::ops

// Page calls: one operation and its argument object in, one answer object
// out. A call that fails on its way (not an answer of the host) is reported
// as "js_bridge_call" and answers a folded failure of its own.

const CONFIRM_IDENTIFIERS = new Set(["UI_TYPE_SWITCH_CONFIRM", "UI_TRANSFORM_SWITCH_CONFIRM"]);

export async function call(op, args = {}) {
  try {
    const answer = await window.trvEvents.post(op, args);
    if (answer === null || typeof answer !== "object") throw new Error("answer is not an object");
    return answer;
  } catch (e) {
    const what = window.trvEvents.describe(e);
    window.trvEvents.report("js_bridge_call", { message: op + ": " + what.message, stack: what.stack });
    return { ok: false, kind: "BridgeCallError", detail: what.message };
  }
}

// An edit operation; a two-step confirmation asks the person with the host's
// own message and sends the same operation again with confirm true.
export async function editOp(op, args, ask) {
  const answer = await call("edit_op", { op, args });
  if (answer.ok || !CONFIRM_IDENTIFIERS.has(answer.identifier)) return answer;
  if (!(await ask(answer.message))) return answer;
  return call("edit_op", { op, args: { ...args, confirm: true } });
}

// Arrived preset and remaining-race answers go back to the session as edits.
export function passBackQueryEvents() {
  window.trvEvents.listen("score", (event) => {
    if (event.type !== "preset" && event.type !== "preset_error") return;
    const bands = event.type === "preset" ? event.bands : [];
    call("edit_op", {
      op: "score_apply_preset",
      args: { tid: event.tid, token: event.token, bands, else_points: event.else_points ?? null },
    });
  });
  window.trvEvents.listen("remain", (event) => {
    if (event.type !== "remain" && event.type !== "remain_error") return;
    const count = event.type === "remain" ? event.count : null;
    call("edit_op", { op: "race_apply_remain", args: { token: event.token, count } });
  });
}

// Page calls: one operation and its argument object in, one answer object
// out, within a time limit (the transport's, window.trvEvents.post). A call
// that fails on its way (arguments that cannot be sent, an answer that is no
// JSON object) or gets no answer in time is reported as "js_bridge_call" and
// answers a folded failure of its own ({ok: false, kind: "BridgeCallError",
// detail}).

export const CALL_LIMIT_MS = window.trvEvents.CALL_LIMIT_MS;
// The limit of a call that waits for the person (a native dialog): a day.
export const DIALOG_LIMIT_MS = 24 * 60 * 60 * 1000;

export async function call(op, args = {}, { limitMs = CALL_LIMIT_MS } = {}) {
  try {
    const answer = await window.trvEvents.post(op, args, limitMs);
    if (answer === null || typeof answer !== "object") throw new TypeError("the answer is not an object");
    return answer;
  } catch (e) {
    const what = window.trvEvents.describe(e);
    window.trvEvents.report("js_bridge_call", { message: op + ": " + what.message, stack: what.stack });
    return { ok: false, kind: "BridgeCallError", detail: what.message };
  }
}

// Arrived preset and remaining-race answers go back to the session as edits,
// through the sender a screen sets (the editor queues them behind its own
// edits and redraws what they change), else straight to the host.
let querySender = (op, args) => call("edit_op", { op, args });

export function setQuerySender(send) {
  querySender = send;
}

export function passBackQueryEvents() {
  window.trvEvents.listen("score", (event) => {
    if (event.type !== "preset" && event.type !== "preset_error") return;
    const bands = event.type === "preset" ? event.bands : [];
    querySender("score_apply_preset", { tid: event.tid, token: event.token, bands, else_points: event.else_points ?? null });
  });
  window.trvEvents.listen("remain", (event) => {
    if (event.type !== "remain" && event.type !== "remain_error") return;
    const count = event.type === "remain" ? event.count : null;
    querySender("race_apply_remain", { token: event.token, count });
  });
}

// Small view helpers shared by the screens.

// A raw yen amount with thousands separators and "円", or the mask text
// while the payload is masked.
export function yen(amount, payload = {}) {
  if (payload.mask) return payload.mask_text;
  if (amount === null || amount === undefined) return "—";
  const sign = amount < 0 ? "-" : "";
  const digits = String(Math.abs(amount)).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  return sign + digits + "円";
}

// A new element with text (never HTML).
export function el(tag, className = "", text = "") {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text) node.textContent = text;
  return node;
}

// An id unique in the page, for aria references.
let ids = 0;
export function uniqueId(prefix) {
  ids += 1;
  return prefix + "-" + ids;
}

export function status(text) {
  document.getElementById("status").textContent = text;
}

// A refusal or failure of a call, on the status line in the host's words.
// Tells the operation guide that the person did what step `step` asks (see
// screens/guide.js); `detail` may name a step to show instead (`show`) or a
// label for a step still to come (`hint`, `label`).
export function guideStep(step, detail = {}) {
  document.dispatchEvent(new CustomEvent("trv:guide-step", { detail: { step, ...detail } }));
}

// The line of a fetch's done event: the program's own words when it worked,
// the host's line with the identifier when it did not.
export function doneLine(event) {
  return (event.ok ? event.message : event.text) || event.text || "";
}

export function reportAnswer(answer) {
  status(answer.message || answer.text || answer.detail || "");
}

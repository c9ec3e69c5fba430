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
export function reportAnswer(answer) {
  status(answer.message || answer.text || answer.detail || "");
}

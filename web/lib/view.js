// Small view helpers shared by the screens.

// The text of a number that does not exist (yet).
export const DASH = "—";

// A whole number with thousands separators; null as the dash.
export function countText(n) {
  if (n === null || n === undefined) return DASH;
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

// A raw yen amount with thousands separators and "円", or the mask text
// while the payload is masked.
export function yen(amount, payload = {}) {
  if (payload.mask) return payload.mask_text;
  if (amount === null || amount === undefined) return DASH;
  return (amount < 0 ? "-" : "") + countText(Math.abs(amount)) + "円";
}

// A new element with text (never HTML).
export function el(tag, className = "", text = "") {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text) node.textContent = text;
  return node;
}

// The <option>s of `choices` [{value, label, disabled}], selected where
// `chosen(choice)` holds.
export function options(choices, chosen = () => false) {
  return choices.map((choice) => {
    const option = el("option", "", choice.label);
    option.value = choice.value;
    if (choice.disabled) option.disabled = true;
    if (chosen(choice)) option.selected = true;
    return option;
  });
}

// An id unique in the page, for aria references.
let ids = 0;
export function uniqueId(prefix) {
  ids += 1;
  return prefix + "-" + ids;
}

// A line of text on `node`, with no outcome's identifier left on it.
export function lineText(node, text) {
  node.textContent = text;
  delete node.dataset.identifier;
  node.removeAttribute("title");
}

// The host's message of an outcome (a fetch's done event, a refusal) on
// `node`; its identifier stays beside the text, in data-identifier and the
// tooltip, never in it.
export function showOutcome(node, outcome) {
  lineText(node, outcome.message || outcome.detail || "");
  if (outcome.identifier) {
    node.dataset.identifier = outcome.identifier;
    node.title = outcome.identifier;
  }
}

// The status line. A `passing` text tells of one moment (an edit written
// back): clearPassing() takes it away at the person's next step.
export function status(text, passing = false) {
  const line = document.getElementById("status");
  lineText(line, text);
  if (passing) line.dataset.passing = "true";
  else delete line.dataset.passing;
}

export function clearPassing() {
  const line = document.getElementById("status");
  if (line && line.dataset.passing) status("");
}

// A refusal or failure of a call, on the status line in the host's words.
// Tells the operation guide that the person did what step `step` asks (see
// screens/guide.js); `detail` may name a step to show instead (`show`) or a
// label for a step still to come (`hint`, `label`).
export function guideStep(step, detail = {}) {
  document.dispatchEvent(new CustomEvent("trv:guide-step", { detail: { step, ...detail } }));
}

export function reportAnswer(answer) {
  status(answer.message || answer.text || answer.detail || "");
}

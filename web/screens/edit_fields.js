// Controls of the rule editor's stages. Each control carries data-key, its
// place in the rule ("c4:lo", "t1:b2:points", "priority:n"): a stage drawn
// again finds the focused control by its key and puts the focus, the caret
// and what the person is still typing back, and a refusal is shown beside
// the control of its key.

import { focusables } from "../lib/keyboard.js";
import { choiceTitle } from "../lib/titles.js";
import { el, options } from "../lib/view.js";

// A text typed into a field goes to the host when the person pauses, leaves
// the field or presses Enter.
const PAUSE_MS = 500;

export function keyed(node, key) {
  node.dataset.key = key;
  return node;
}

// A text input whose text `commit(text)` sends; the same text is not sent twice.
export function textInput(key, value, commit, { label = "", className = "" } = {}) {
  const node = keyed(el("input", "text-input " + className), key);
  node.type = "text";
  node.autocomplete = "off";
  node.spellcheck = false;
  node.value = value ?? "";
  if (label) node.setAttribute("aria-label", label);
  let sent = node.value;
  let timer = 0;
  const send = () => {
    clearTimeout(timer);
    timer = 0;
    if (node.value === sent) return;
    sent = node.value;
    commit(node.value);
  };
  node.addEventListener("input", () => {
    clearTimeout(timer);
    timer = setTimeout(send, PAUSE_MS);
  });
  node.addEventListener("change", send);
  node.addEventListener("keydown", (e) => {
    if (e.key === "Enter") send();
  });
  return node;
}

// A <select> of [{value, label, disabled}] with `current` chosen; `commit(value)`
// on a change.
export function select(key, choices, current, commit, { label = "", className = "" } = {}) {
  const node = keyed(el("select", "select " + className), key);
  if (label) node.setAttribute("aria-label", label);
  node.append(...options(choices, (choice) => choice.value === current));
  if (!choices.some((choice) => choice.value === current)) node.selectedIndex = -1;
  choiceTitle(node);
  node.addEventListener("change", () => commit(node.value));
  return node;
}

export function checkbox(key, checked, commit, labelText, { disabled = false } = {}) {
  const wrap = el("label", "check");
  const box = keyed(el("input"), key);
  box.type = "checkbox";
  box.checked = Boolean(checked);
  box.disabled = disabled;
  box.addEventListener("change", () => commit(box.checked));
  wrap.append(box, el("span", "", labelText));
  return wrap;
}

// A small button of the page's own word; `title` names what it does in full.
export function smallButton(key, text, title, onPress, className = "") {
  const node = keyed(el("button", "btn btn-small " + className, text), key);
  node.type = "button";
  if (title) {
    node.title = title;
    node.setAttribute("aria-label", title);
  }
  node.addEventListener("click", () => onPress());
  return node;
}

// The focused control of `box`: its key, place among the box's controls,
// caret and live text.
export function focusState(box) {
  const active = document.activeElement;
  if (!active || !box.contains(active) || !active.dataset.key) return null;
  const key = active.dataset.key;
  // The same control of the other rows ("c3:remove" beside "c2:remove"), in order.
  const part = key.includes(":") ? key.slice(key.indexOf(":")) : null;
  const nth = part ? sameControls(box, part).indexOf(active) : -1;
  const state = { key, part, nth, index: focusables(box).indexOf(active), value: null, start: null, end: null };
  if (active.tagName === "INPUT" && active.type === "text") {
    state.value = active.value;
    state.start = active.selectionStart;
    state.end = active.selectionEnd;
  }
  return state;
}

function sameControls(box, part) {
  return [...box.querySelectorAll('[data-key$="' + CSS.escape(part) + '"]')].filter((n) => n.dataset.key.indexOf(":") ===
    n.dataset.key.length - part.length);
}

// Puts the focus of `state` back: on the control of its key, else (a
// removed row's) on the same control of the row now in its place, else on
// the control now at its place.
export function restoreFocus(box, state) {
  if (!state) return;
  const node = box.querySelector('[data-key="' + CSS.escape(state.key) + '"]');
  if (!node) {
    const same = state.part && state.nth >= 0 ? sameControls(box, state.part) : [];
    const controls = same.length ? same : focusables(box);
    const at = same.length ? state.nth : state.index;
    if (at >= 0 && controls.length) controls[Math.min(at, controls.length - 1)].focus({ preventScroll: true });
    return;
  }
  if (state.value !== null && node.value !== state.value) {
    // Still being typed: what the person sees is kept (it is sent on).
    node.value = state.value;
    node.dispatchEvent(new Event("input"));
  }
  node.focus({ preventScroll: true });
  if (state.start !== null) node.setSelectionRange(state.start, state.end);
}

// A refusal beside the control of `key` in `box`: its identifier, message
// and hint, until the stage is drawn again.
export function showRefusal(box, key, answer) {
  const node = key ? box.querySelector('[data-key="' + CSS.escape(key) + '"]') : null;
  const place = (node && node.closest(".field, .cond-row, .group-head, .band-row, .table-head, .stage-actions")) || box;
  const note = el("div", "edit-refusal");
  note.setAttribute("role", "alert");
  note.dataset.identifier = answer.identifier || answer.kind || "";
  if (key) note.dataset.for = key;
  note.append(el("p", "refusal-message", answer.message || answer.detail || answer.identifier || ""));
  if (answer.hint) note.append(el("p", "refusal-hint", answer.hint));
  if (place === box) box.prepend(note);
  else place.after(note);
  return note;
}

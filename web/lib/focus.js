// The keyboard focus across a redraw. A control that is drawn again is a new
// element: the focus on the old one is lost (WebKitGTK then moves it
// nowhere on Tab). A control is found again by its key, its data-key or
// else its id, within its row (data-path, data-nid) when other controls of
// the scope share the key; a control whose row is gone goes to the same
// control of the row now in its place, and one with no key to the control
// that stands where it stood.

import { focusables } from "./keyboard.js";

// The selector of `node`'s key, or null.
function keyOf(node) {
  if (!(node instanceof Element)) return null;
  if (node.dataset && node.dataset.key) return '[data-key="' + CSS.escape(node.dataset.key) + '"]';
  if (node.id) return "#" + CSS.escape(node.id);
  return null;
}

// True when no control of the page holds the focus (it was on one that is
// gone or hidden, or on none); within `scope`, also when the focus fell
// back to the scope itself or to a box around it (a dialog).
export function focusLost(scope = null) {
  const active = document.activeElement;
  if (!active || active === document.body || !active.isConnected) return true;
  if (active.getClientRects().length === 0) return true;
  return scope !== null && active.contains(scope);
}

// The selector that finds `node` again in `scope`: its key, narrowed to its
// row when the key is not the scope's only one; null when nothing names it.
function placeKey(scope, node) {
  const key = keyOf(node);
  if (!key || scope.querySelectorAll(key).length <= 1) return key;
  const row = node.closest("[data-path], [data-nid]");
  if (!row || !scope.contains(row)) return null;
  const attr = row.dataset.path !== undefined ? "data-path" : "data-nid";
  return "[" + attr + '="' + CSS.escape(row.getAttribute(attr)) + '"] ' + key;
}

// The control `held` names in `scope`: by its key, else the control of
// the same key in the row at its row's place, else the one at its place.
function findHeld(scope, held) {
  const node = held.key ? scope.querySelector(held.key) : null;
  if (node) return node;
  const same = held.bare ? [...scope.querySelectorAll(held.bare)] : [];
  if (same.length && held.nth >= 0) return same[Math.min(held.nth, same.length - 1)];
  const controls = focusables(scope);
  return held.index >= 0 && controls.length ? controls[Math.min(held.index, controls.length - 1)] : null;
}

// The focused control of `scope`: its key, place and caret, or null.
export function focusedIn(scope) {
  const active = document.activeElement;
  if (!active || active === document.body || !scope.contains(active)) return null;
  const key = placeKey(scope, active);
  const index = focusables(scope).indexOf(active);
  if (!key && index < 0) return null;
  // Among the rows' controls of the same key, the place of this one.
  const bare = keyOf(active);
  const nth = bare && bare !== key ? [...scope.querySelectorAll(bare)].indexOf(active) : -1;
  // Only text fields have a caret (selectionStart is null or throws elsewhere).
  let caret = null;
  try {
    if (typeof active.selectionStart === "number") caret = [active.selectionStart, active.selectionEnd];
  } catch {
    caret = null;
  }
  return { key, bare: nth >= 0 ? bare : null, nth, index, caret };
}

// Puts the focus on the control of `held` (focusedIn) within `scope`, with
// its caret, when the focus was lost; true when it did.
export function refocus(scope, held) {
  if (!held || !focusLost(scope)) return false;
  const node = findHeld(scope, held);
  if (!node) return false;
  node.focus({ preventScroll: true });
  if (held.caret && typeof node.setSelectionRange === "function") {
    try {
      node.setSelectionRange(held.caret[0], held.caret[1]);
    } catch {
      // A field that took another type has no caret.
    }
  }
  return document.activeElement === node;
}

// Runs `redraw()` (its promise awaited) and puts the focus back on the
// control of `container` that had it, or on the one drawn with its key.
// Answers what `redraw` answers.
export function keepFocus(container, redraw) {
  const held = focusedIn(container);
  const done = () => refocus(container, held);
  const out = redraw();
  if (out && typeof out.then === "function") return out.then((value) => (done(), value));
  done();
  return out;
}

// Remembers the focused control (an opener before a dialog shows); the
// answer puts the focus back on it or, when it was drawn again meanwhile,
// on the control of the page that took its key, unless another control
// holds the focus by then.
export function focusReturn() {
  const node = document.activeElement;
  const held = node && node !== document.body ? focusedIn(document.body) : null;
  return () => {
    if (!focusLost()) return false;
    const target = node && node.isConnected && node.getClientRects().length ? node : held ? findHeld(document.body, held) : null;
    if (!target) return false;
    target.focus({ preventScroll: true });
    return document.activeElement === target;
  };
}

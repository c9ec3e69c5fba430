// Focus moves by keyboard.

const FOCUSABLE = "button, input, select, textarea, a[href], [tabindex]";

// The controls of `scope` that Tab reaches, in document order.
export function focusables(scope) {
  return [...scope.querySelectorAll(FOCUSABLE)].filter(
    (e) => e.tabIndex >= 0 && !e.disabled && !e.closest("[inert]") && e.getClientRects().length > 0,
  );
}

// Moves the focus `step` controls on within `scope`, round at the ends.
export function moveFocus(scope, step) {
  const controls = focusables(scope);
  if (controls.length === 0) return;
  const at = controls.indexOf(document.activeElement);
  const from = at < 0 ? (step > 0 ? -1 : 0) : at;
  controls[(from + step + controls.length) % controls.length].focus();
}

// WebKitGTK hands Shift+Tab to the page as the key "Unidentified" (code
// "Tab") and moves no focus for it after a click: the page moves it back.
export function keepShiftTab() {
  document.addEventListener("keydown", (e) => {
    if (!e.shiftKey || e.code !== "Tab" || e.key === "Tab" || e.defaultPrevented) return;
    e.preventDefault();
    moveFocus(document.querySelector("dialog[open]") || document, -1);
  });
}

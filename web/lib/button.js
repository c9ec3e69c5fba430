// Buttons from the host's button records {key, label, kind, enabled, reason}.
// A disabled button stays reachable by Tab (aria-disabled, not disabled) so
// that its reason can be read: as its title and, in a row, as a note below
// the buttons that aria-describedby points to.

import { el, uniqueId } from "./view.js";

export function isDisabled(button) {
  return button.getAttribute("aria-disabled") === "true";
}

// `onPress(key)` runs on a click (or Enter, Space) of an enabled button.
export function button(record, onPress) {
  const node = el("button", "btn btn-" + (record.kind || "secondary"), record.label);
  node.type = "button";
  node.dataset.key = record.key;
  setEnabled(node, record.enabled, record.reason);
  node.addEventListener("click", () => {
    if (!isDisabled(node)) onPress(record.key);
  });
  return node;
}

export function setEnabled(node, enabled, reason = "") {
  if (enabled) {
    node.removeAttribute("aria-disabled");
    node.removeAttribute("title");
  } else {
    node.setAttribute("aria-disabled", "true");
    if (reason) node.title = reason;
    else node.removeAttribute("title");
  }
}

// A row of buttons with the reasons of the disabled ones below it, each
// distinct reason once.
export function buttonRow(records, onPress) {
  const row = el("div", "button-row");
  const buttons = el("div", "buttons");
  const notes = new Map();
  for (const record of records) {
    const node = button(record, onPress);
    if (!record.enabled && record.reason) {
      if (!notes.has(record.reason)) {
        const note = el("p", "reason", record.reason);
        note.id = uniqueId("reason");
        notes.set(record.reason, note);
      }
      node.setAttribute("aria-describedby", notes.get(record.reason).id);
    }
    buttons.append(node);
  }
  row.append(buttons, ...notes.values());
  return row;
}

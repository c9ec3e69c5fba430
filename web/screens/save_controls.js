// The save controls of the rule editor, in the host's words (save_view):
// the rule's name, the save button with its note (saved, nothing typed yet,
// or the line of the last save), and for a saved rule with unsaved changes
// the choice between overwriting it and saving it under a new name.
// Drawn only when the host offers saving.

import { call } from "../lib/bridge.js";
import { button, setEnabled } from "../lib/button.js";
import { choose } from "../lib/confirm.js";
import { el } from "../lib/view.js";
import { textInput } from "./edit_fields.js";

let texts = null; // the host's save texts, once read (false: no saving)
// True after a saved result was opened whose rule is not here: the rule in
// the editor is another one, so nothing is saved until a rule is opened or
// a new one begun.
let missing = false;

export function ruleMissing() {
  return missing;
}

export function setRuleMissing(flag) {
  missing = Boolean(flag);
}

// The save texts, asked once.
export async function saveTexts() {
  if (texts === null) {
    const answer = await call("save_view");
    texts = answer.ok ? answer.save : false;
  }
  return texts;
}

// The controls for `snap`: the name typed so far (`draft`, kept by `onName`),
// and `save(op, name)`, which makes the save call; `line` the outcome of the
// last save {ok, text, identifier}, or null; `missing` disables saving with
// the host's note.
export function drawSave(snap, words, { draft, onName, save, line, missing: locked = false }) {
  const box = el("div", "save-controls");
  const name = textInput("save:name", draft ?? snap.rule_name, onName, { className: "name-input" });
  name.id = "save-name";
  const label = el("label", "field-label", words.name_label);
  label.htmlFor = name.id;
  const press = button({ key: "save", label: words.label, kind: "primary", enabled: true }, () => ask());
  press.id = "save-button";
  const note = el("p", "note save-note");
  note.id = "save-note";
  note.setAttribute("aria-live", "polite");
  press.setAttribute("aria-describedby", note.id);
  const empty = snap.summary.cond_rows === 0 && snap.score.tables.length === 0;
  const clean = snap.rule_hash16 !== null && !snap.dirty;
  if (empty || clean) {
    setEnabled(press, false, empty ? words.empty_note : words.clean_note);
    note.textContent = empty ? words.empty_note : words.clean_note;
  }
  if (locked) {
    setEnabled(press, false, words.missing_note);
    name.disabled = true;
    note.textContent = words.missing_note;
    note.classList.add("warn");
  }
  if (line && !locked) {
    note.textContent = line.text;
    note.dataset.ok = String(line.ok);
    if (line.identifier) note.dataset.identifier = line.identifier;
  }
  const row = el("div", "save-row");
  row.append(label, name, press);
  box.append(row, note);

  async function ask() {
    if (locked) return;
    if (snap.rule_hash16 !== null && snap.dirty) {
      const choice = await choose({ body: words.choice_body, choices: [
        { value: "cancel", label: words.choice_cancel },
        { value: "save_as", label: words.choice_save_as },
        { value: "overwrite", label: words.choice_overwrite, primary: true },
      ] });
      if (choice === "overwrite") await save("edit_save", name.value);
      if (choice === "save_as") {
        const asked = await choose({ body: words.choice_save_as_prompt, input: name.value, choices: [
          { value: "cancel", label: words.choice_cancel },
          { value: "ok", label: words.choice_save_as, primary: true },
        ] });
        if (asked && asked.value === "ok") await save("edit_save_as", asked.text);
      }
      return;
    }
    await save("edit_save", name.value);
  }
  return box;
}

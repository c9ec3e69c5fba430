// The rule management screen: the saved rules (open, delete after the
// host's confirmation), save as under a new name, and the saved results
// (opened with their rule, after the discard question when the edit holds
// unsaved changes; when their rule is not here, saving is locked with the
// host's note; one that no results view opens can be removed after its
// question). A rule file the host cannot read is listed with its
// identifier and cannot be opened. After each step the focus stays on the
// control where the person was. The element #rules carries data-draws, the
// number of finished draws.

import { call } from "../lib/bridge.js";
import { button } from "../lib/button.js";
import { ask, confirmedCall, mayDiscard } from "../lib/confirm.js";
import { field } from "../lib/field.js";
import { keepFocus } from "../lib/focus.js";
import { actionTable } from "../lib/table.js";
import { el, reportAnswer } from "../lib/view.js";
import { words, yesNoAnswers } from "../lib/words.js";
import { saveTexts as loadSaveTexts, ruleMissing, setRuleMissing } from "./save_controls.js";

let box = null;
let rulesBox = null;
let resultsBox = null;
let saveAs = null;
let line = null;
let draws = 0;
let saveTexts = null;

function lineText(text, ok = true) {
  line.textContent = text || "";
  line.dataset.ok = ok ? "true" : "false";
}

// Cell classes by column: counts to the right, worded columns wrap so that
// the buttons stay in the box at the narrowest window.
const CELL_CLASS = { trials: "num", name: "wrap-cell", stem: "path-cell" };

// A table of the host's list, each row with its buttons at the end.
function table(list, buttons, rowClass) {
  return actionTable({ columns: list.columns, rows: list.rows, cellClass: CELL_CLASS, buttons, decorate: (tr, row) => {
    if (rowClass(row)) tr.className = rowClass(row);
    tr.dataset.path = row.path;
    if (row.stem) tr.dataset.stem = row.stem;
  } });
}

async function dirty() {
  const snap = await call("edit_snapshot");
  return Boolean(snap.ok && snap.snapshot && snap.snapshot.dirty);
}

async function openRule(manage, row) {
  if (!(await mayDiscard(await dirty(), manage.labels.switch_confirm, yesNoAnswers()))) return;
  const answer = await call("manage_open", { path: row.path });
  if (!answer.ok) {
    lineText(answer.message, false);
    return;
  }
  setRuleMissing(false);
  lineText(answer.snapshot.rule_name || row.name);
  await redraw();
}

// The lists again, with the focus kept where the person was.
function redraw() {
  return keepFocus(box, () => draw({ keepLine: true }));
}

async function deleteRule(row) {
  const confirm = row.delete_confirm;
  if (!(await ask({ title: confirm.title, body: confirm.body, safe: true }, yesNoAnswers()))) return;
  const answer = await call("manage_delete", { path: row.path });
  const WORDS = words("rules");
  const done = [WORDS.deleted.replace("{name}", row.name || row.stem || ""), answer.detached ? WORDS.detached : ""];
  lineText(answer.ok ? done.filter(Boolean).join(words("joiners").gap) : answer.message || answer.detail, answer.ok);
  await redraw();
}

// A results document that no results view opens: the refusal, and the
// removal the host offers for it, asked first.
function offerRemoval(answer, row) {
  lineText(answer.message || answer.detail, false);
  if (answer.identifier) line.append(el("span", "issue-code", answer.identifier));
  if (!answer.removable) return;
  const remove = button({ key: "remove_result", label: answer.remove_label, kind: "secondary", enabled: true },
    async () => {
      if (!(await ask({ body: answer.remove_confirm, safe: true }, yesNoAnswers()))) return;
      const removed = await call("manage_remove_result", { path: row.path });
      lineText(removed.ok ? removed.text : removed.message || removed.detail, removed.ok);
      await redraw();
    });
  remove.id = "rules-remove-result";
  line.append(" ", remove);
}

async function openResult(manage, row) {
  const answer = await confirmedCall("manage_open_result", { path: row.path }, {
    discardText: manage.labels.open_discard_confirm,
    discardAnswers: yesNoAnswers(),
  });
  if (!answer.ok) {
    offerRemoval(answer, row);
    return;
  }
  if (answer.needs_discard) return;
  setRuleMissing(!answer.rule_reopened);
  const goTo = button({ key: "results", label: words("rules").show_results, kind: "primary", enabled: true }, () =>
    document.dispatchEvent(new CustomEvent("trv:screen", { detail: "results" })));
  goTo.id = "rules-show-results";
  line.replaceChildren();
  line.dataset.ok = "true";
  if (!answer.rule_reopened && saveTexts) line.append(el("p", "note warn", saveTexts.missing_note));
  line.append(goTo);
  await redraw();
}

function drawSaveAs(manage) {
  const input = el("input", "text-input name-input");
  input.type = "text";
  input.id = "rules-save-as-name";
  input.autocomplete = "off";
  const locked = ruleMissing() && saveTexts;
  const press = button({ key: "save_as", label: manage.labels.save_as, kind: "secondary", enabled: !locked,
    reason: locked ? saveTexts.missing_note : "" }, async () => {
    const answer = await call("edit_save_as", { name: input.value });
    lineText(answer.ok ? (saveTexts ? saveTexts.saved_text : "") : answer.message || answer.detail, answer.ok);
    if (answer.ok) input.value = "";
    await redraw();
  });
  press.id = "rules-save-as";
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") press.click();
  });
  const row = el("div", "save-as-row");
  row.append(input, press);
  const name = field(manage.save_as_prompt, input, { body: row });
  saveAs.replaceChildren(el("h2", "block-title", manage.labels.save_as), name.row);
  if (locked) {
    input.disabled = true;
    saveAs.append(el("p", "note warn", saveTexts.missing_note));
  }
}

async function draw({ keepLine = false } = {}) {
  const [answer, save] = await Promise.all([call("manage_lists"), loadSaveTexts()]);
  saveTexts = save || null;
  if (!answer.ok) {
    reportAnswer(answer);
    return;
  }
  const manage = answer.manage;
  if (!keepLine) lineText("");
  box.querySelector("h1").textContent = manage.title;
  const rulesTable = table(manage.rules, (row) => {
    const open = button({ key: "open", label: words("rules").open, kind: "primary", enabled: !row.error,
      reason: row.error || "" },
      () => openRule(manage, row));
    open.classList.add("rule-open");
    const remove = button({ key: "delete", label: manage.labels.delete, kind: "secondary", enabled: true },
      () => deleteRule(row));
    remove.classList.add("rule-delete");
    return [open, remove];
  }, (row) => (row.error ? "broken" : ""));
  rulesBox.replaceChildren(el("h2", "block-title", manage.labels.rules), rulesTable,
    el("p", "note", manage.labels.delete_note));
  if (!manage.rules.rows.length && saveTexts) rulesBox.append(el("p", "note", saveTexts.empty_note));
  const resultsTable = table(manage.results, (row) => {
    const open = button({ key: "open", label: words("rules").open_result, kind: "secondary", enabled: true },
      () => openResult(manage, row));
    open.classList.add("result-open");
    return [open];
  }, () => "");
  resultsBox.replaceChildren(el("h2", "block-title", manage.labels.results), resultsTable);
  drawSaveAs(manage);
  draws += 1;
  box.dataset.draws = String(draws);
}

export function mount(section) {
  box = el("div", "manage");
  box.id = "rules";
  box.dataset.draws = "0";
  rulesBox = el("section", "panel block");
  rulesBox.id = "rules-list";
  saveAs = el("section", "panel block");
  saveAs.id = "rules-save-as-box";
  resultsBox = el("section", "panel block");
  resultsBox.id = "rules-results";
  line = el("div", "manage-line");
  line.id = "rules-line";
  line.setAttribute("aria-live", "polite");
  box.append(el("h1"), line, rulesBox, saveAs, resultsBox);
  section.replaceChildren(box);
}

export function show() {
  draw();
}

export function onMask() {
  draw({ keepLine: true });
}

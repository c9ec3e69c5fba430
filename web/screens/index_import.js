// The external index import screen: the CSV chosen in the system's open
// dialog, the index's name and direction, the check (asking before its meta
// file is replaced), the registration of the checked CSV, and the registry
// with its removal after the host's confirmation. Every text is the host's
// view; the element #index carries data-draws, the number of finished draws.

import { call, DIALOG_LIMIT_MS } from "../lib/bridge.js";
import { button, setEnabled } from "../lib/button.js";
import { ask, confirmedCall } from "../lib/confirm.js";
import { field } from "../lib/field.js";
import { actionTable } from "../lib/table.js";
import { el, options, reportAnswer } from "../lib/view.js";
import { words, yesNoAnswers } from "../lib/words.js";

let box = null;
let parts = null;
let draws = 0;

function build() {
  const title = el("h1");
  const source = el("p", "value-line index-source");
  source.id = "index-source";
  const notice = el("p", "note warn");
  notice.id = "index-notice";

  const csvPath = el("input", "text-input path-input");
  csvPath.type = "text";
  csvPath.id = "index-csv-path";
  csvPath.readOnly = true;
  const browse = button({ key: "browse", label: "", kind: "secondary", enabled: true }, () => browseCsv());
  browse.id = "index-browse";
  const csvRow = el("div", "path-row");
  csvRow.append(csvPath, browse);
  const csvField = field("", csvPath, { body: csvRow });

  const metaHeading = el("h2", "block-title");
  const name = el("input", "text-input name-input");
  name.type = "text";
  name.id = "index-name";
  name.autocomplete = "off";
  const nameField = field("", name);
  const direction = el("select", "select");
  direction.id = "index-direction";
  const directionField = field("", direction);

  const inspect = button({ key: "inspect", label: "", kind: "primary", enabled: true }, () => inspectCsv());
  inspect.id = "index-inspect";
  const apply = button({ key: "apply", label: "", kind: "primary", enabled: false }, () => applyCsv());
  apply.id = "index-apply";
  const actions = el("div", "buttons");
  actions.append(inspect, apply);

  const result = el("div", "index-result");
  result.id = "index-result";
  result.setAttribute("aria-live", "polite");

  const form = el("section", "panel block");
  form.id = "index-form";
  form.append(csvField.row, metaHeading, nameField.row, directionField.row, actions, result);

  const registry = el("section", "panel block");
  registry.id = "index-registry";

  box.append(title, source, notice, form, registry);
  parts = { title, source, notice, csvPath, csvField, browse, metaHeading, name, nameField, direction, directionField,
    inspect, apply, result, registry };
}

function drawResult(view, answer) {
  const { result } = parts;
  result.replaceChildren();
  const ok = answer ? answer.ok === true : !view.result_identifier;
  result.dataset.ok = ok ? "true" : "false";
  result.dataset.identifier = (answer && answer.identifier) || view.result_identifier || "";
  const text = answer && answer.message !== undefined ? answer.message : view.result_text;
  for (const part of String(text || "").split("\n")) {
    if (part) result.append(el("p", ok ? "note" : "note warn", part));
  }
  const linesText = (answer && answer.lines_text) || view.lines_text;
  if (linesText) result.append(el("p", "note warn", linesText));
  if (view.meta_note) result.append(el("p", "note", view.meta_note));
}

function drawRegistry(view) {
  const registry = view.registry;
  const labels = { ...registry.columns, direction_label: registry.columns.direction };
  const columns = ["name", "csv_path", "direction_label", "registered_at"].map((key) => ({ key, label: labels[key] }));
  const table = actionTable({ columns, rows: registry.rows, cellClass: { csv_path: "path-cell" },
    decorate: (tr, row) => {
      tr.dataset.id = row.id;
    },
    buttons: (row) => {
      const remove = button({ key: "remove", label: view.buttons.clear, kind: "secondary", enabled: true },
        () => removeIndex(view, row));
      remove.classList.add("index-remove");
      return [remove];
    } });
  parts.registry.replaceChildren(el("h2", "block-title", registry.heading), table,
    el("p", "note", registry.limit_note));
}

// Draws the host's view; `answer` is the call that brought it, when it says more.
function drawView(view, { notice = null, answer = null, keepForm = false } = {}) {
  const p = parts;
  p.title.textContent = view.title;
  p.source.textContent = view.source_line;
  p.notice.textContent = notice ? notice.note : "";
  p.notice.hidden = !notice;
  p.csvField.label.textContent = view.csv_label;
  p.csvPath.value = view.csv_path;
  p.browse.textContent = view.buttons.browse;
  p.metaHeading.textContent = view.meta_heading;
  const nameMeta = view.meta_fields[0];
  p.nameField.label.textContent = nameMeta.label;
  if (!keepForm) p.name.value = nameMeta.value;
  p.directionField.label.textContent = view.direction.label;
  const chosen = keepForm ? p.direction.value : view.direction.value;
  p.direction.replaceChildren(el("option", "", ""), ...options(view.direction.choices));
  p.direction.value = chosen || "";
  p.inspect.textContent = view.buttons.inspect;
  p.apply.textContent = view.buttons.apply;
  setEnabled(p.apply, view.apply_enabled, view.not_inspected_note);
  drawResult(view, answer);
  drawRegistry(view);
  draws += 1;
  box.dataset.draws = String(draws);
}

async function browseCsv() {
  // The open dialog waits for the person.
  const answer = await call("index_browse", {}, { limitMs: DIALOG_LIMIT_MS });
  if (!answer.ok) {
    reportAnswer(answer);
    return;
  }
  drawView(answer.index, { notice: answer.notice });
}

async function inspectCsv() {
  const form = { name: parts.name.value, direction: parts.direction.value };
  const answer = await confirmedCall("index_inspect", { meta_form: form },
    { okLabel: words("index").overwrite, cancelLabel: words("index").cancel });
  if (!answer.view) {
    reportAnswer(answer);
    return;
  }
  drawView(answer.view, { answer: answer.needs_confirm ? null : answer, keepForm: true });
}

async function applyCsv() {
  const answer = await call("index_apply");
  if (!answer.view) {
    reportAnswer(answer);
    return;
  }
  drawView(answer.view, { answer });
}

async function removeIndex(view, row) {
  const confirm = view.clear_confirm;
  if (!(await ask({ title: confirm.title, body: confirm.body }, yesNoAnswers()))) return;
  const answer = await call("index_clear", { index_id: row.id });
  if (!answer.view) {
    reportAnswer(answer);
    return;
  }
  drawView(answer.view, { answer });
}

async function draw() {
  const answer = await call("index_view");
  if (!answer.ok) {
    reportAnswer(answer);
    return;
  }
  drawView(answer.index, { notice: answer.notice });
}

export function mount(section) {
  box = el("div", "index-import");
  box.id = "index";
  box.dataset.draws = "0";
  section.replaceChildren(box);
  build();
}

export function show() {
  draw();
}

export function onMask() {}

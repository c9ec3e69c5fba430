// The settings and help screen in two tabs: the settings (the folders in
// use, the workout parameters with the host's checks, the JV-Link box, the
// version, help and privacy, the guide again) and the disclosure texts.
// Every text is the host's payload. The element #settings carries
// data-draws, the number of finished draws; the JV-Link box is
// #settings-jvlink (data-draws its own), data-state "shown" once drawn from the
// host's entry, data-jvlink the last detection's status.

import { call } from "../lib/bridge.js";
import { button, buttonRow } from "../lib/button.js";
import { field } from "../lib/field.js";
import { keepFocus } from "../lib/focus.js";
import { el, reportAnswer } from "../lib/view.js";
import { words } from "../lib/words.js";
import { startGuide } from "./guide.js";
import { jvlinkPress } from "./home.js";

let box = null;
let parts = null;
let draws = 0;
let jvlinkDraws = 0;
let tab = 0;
let form = null; // the workout form's values as typed, kept across draws until saved

function tabs(labels) {
  const list = el("div", "tabs");
  list.setAttribute("role", "tablist");
  labels.forEach((label, i) => {
    const t = el("button", "tab", label);
    t.type = "button";
    t.id = "settings-tab-" + i;
    t.setAttribute("role", "tab");
    t.setAttribute("aria-selected", i === tab ? "true" : "false");
    t.addEventListener("click", () => {
      tab = i;
      for (const other of list.children) other.setAttribute("aria-selected", other === t ? "true" : "false");
      parts.panels.forEach((panel, j) => {
        panel.hidden = j !== tab;
      });
    });
    list.append(t);
  });
  return list;
}

function block(id, heading) {
  const section = el("section", "panel block");
  section.id = id;
  if (heading) section.append(el("h2", "block-title", heading));
  return section;
}

function trainingBlock(training) {
  const section = block("settings-training", training.heading);
  const grid = el("div", "training-grid");
  const inputs = {};
  for (const row of training.rows) {
    const group = el("fieldset", "training-row");
    group.dataset.table = row.table;
    group.append(el("legend", "field-label", row.label));
    inputs[row.table] = {};
    for (const key of ["days", "sec"]) {
      const spec = row[key];
      const input = el("input", "text-input");
      input.type = "text";
      input.inputMode = "decimal";
      input.autocomplete = "off";
      input.id = "training-" + row.table + "-" + key;
      input.value = form && form[row.table] ? form[row.table][key] : spec.value;
      input.addEventListener("input", () => {
        form = form || readForm(inputs);
        form[row.table][key] = input.value;
      });
      const range = el("span", "note", spec.min + words("joiners").range + spec.max);
      const line = field(spec.label, input, { notes: [range] }).row;
      line.classList.add("training-field");
      group.append(line);
      inputs[row.table][key] = input;
    }
    grid.append(group);
  }
  const status = el("p", "note training-status");
  status.id = "training-status";
  status.setAttribute("aria-live", "polite");
  const save = button({ key: "save", label: training.buttons.save, kind: "primary", enabled: true },
    () => saveTraining(inputs));
  save.id = "training-save";
  const reset = button({ key: "reset", label: training.buttons.reset, kind: "secondary", enabled: true }, () => {
    for (const row of training.rows) {
      inputs[row.table].days.value = row.days.default;
      inputs[row.table].sec.value = row.sec.default;
    }
    form = readForm(inputs);
    status.textContent = training.buttons.reset_note;
    status.dataset.ok = "true";
  });
  reset.id = "training-reset";
  const actions = el("div", "buttons");
  actions.append(save, reset);
  section.append(grid, actions, status, el("p", "note", training.note));
  return { section, status };
}

function readForm(inputs) {
  const out = {};
  for (const [table, fields] of Object.entries(inputs)) out[table] = { days: fields.days.value, sec: fields.sec.value };
  return out;
}

async function saveTraining(inputs) {
  const answer = await call("settings_training_save", { form: readForm(inputs) });
  if (!answer.settings) {
    reportAnswer(answer);
    return;
  }
  if (answer.ok) form = null;
  else form = readForm(inputs);
  keepFocus(box, () => drawSettings(answer.settings));
  parts.training.status.textContent = answer.status || "";
  parts.training.status.dataset.ok = answer.ok ? "true" : "false";
  parts.training.status.dataset.identifier = answer.identifier || "";
}

// The JV-Link box: the last detection with its check button, where the
// usage key is entered, and the button of JV-Link's settings dialog, blocked
// with the home screen's reason while a JV-Link job runs.
function jvlinkBlock(entry) {
  const section = el("section", "panel block jvlink-box");
  section.id = "settings-jvlink";
  section.dataset.state = entry ? "shown" : "empty";
  if (!entry) return section;
  if (entry.heading) section.append(el("h2", "block-title", entry.heading));
  const detection = entry.detection;
  if (detection) {
    section.dataset.jvlink = detection.badge_key;
    const line = el("p", "jvlink-line");
    line.append(el("span", "badge badge-" + detection.badge_key, detection.badge));
    section.append(line);
    if (detection.result_note) {
      const note = el("p", "band band-small band-" + (detection.result_level || "info"), detection.result_note);
      note.id = "settings-jvlink-note";
      section.append(note);
    }
  }
  if (entry.note) section.append(el("p", "note", entry.note));
  const records = [...(detection ? detection.buttons : []), ...(entry.buttons || [])];
  section.append(buttonRow(records, (key) => pressJvlink(key)));
  return section;
}

// The box is drawn again after the press, the focus kept on its button.
async function pressJvlink(key) {
  await jvlinkPress(key);
  await keepFocus(box, redrawJvlink);
}

// Only the box again, so that what is typed elsewhere keeps its focus.
async function redrawJvlink() {
  if (!parts.jvlink) return;
  const answer = await call("settings_view");
  if (!answer.ok || !parts.jvlink) return;
  const fresh = jvlinkBlock(answer.settings.jvlink);
  parts.jvlink.replaceWith(fresh);
  parts.jvlink = fresh;
  jvlinkDraws += 1;
  fresh.dataset.draws = String(jvlinkDraws);
}

function textsBlock(id, heading, lines) {
  const section = block(id, heading);
  for (const line of lines) if (line) section.append(el("p", "note", line));
  return section;
}

function drawSettings(settings, guide = parts.guide) {
  parts.guide = guide;
  const title = el("h1", "", settings.title);
  const list = tabs(settings.tabs);
  const main = el("div", "tab-panel settings-main");
  main.setAttribute("role", "tabpanel");
  main.setAttribute("aria-labelledby", "settings-tab-0");
  const disclosure = el("div", "tab-panel settings-disclosure");
  disclosure.setAttribute("role", "tabpanel");
  disclosure.setAttribute("aria-labelledby", "settings-tab-1");

  const paths = textsBlock("settings-paths", settings.paths.heading, settings.paths.lines);
  paths.classList.add("paths");
  const training = trainingBlock(settings.training);
  const version = textsBlock("settings-version", settings.version.heading, [settings.version.line]);
  const help = textsBlock("settings-help", settings.help.heading, [settings.help.contact_note, settings.privacy_note]);
  if (guide) {
    const again = button({ key: "guide", label: guide.again, kind: "secondary", enabled: true }, () => startGuide());
    again.id = "settings-guide-again";
    help.append(again);
  }
  parts.jvlink = jvlinkBlock(settings.jvlink);
  jvlinkDraws += 1;
  parts.jvlink.dataset.draws = String(jvlinkDraws);
  main.append(paths, training.section, parts.jvlink, version, help);

  const items = block("settings-disclosure", "");
  for (const item of settings.disclosure.items) {
    const one = el("div", "disclosure-item");
    one.append(el("h3", "disclosure-heading", item.no + ". " + item.heading), el("p", "note", item.text));
    items.append(one);
  }
  if (settings.disclosure.note) items.append(el("p", "note warn", settings.disclosure.note));
  items.append(el("p", "note age-note", settings.age_note));
  disclosure.append(items);

  parts.panels = [main, disclosure];
  parts.panels.forEach((panel, j) => {
    panel.hidden = j !== tab;
  });
  parts.training = training;
  box.replaceChildren(title, list, main, disclosure);
  draws += 1;
  box.dataset.draws = String(draws);
}

async function draw() {
  const [answer, guide] = await Promise.all([call("settings_view"), call("guide_view")]);
  if (!answer.ok) {
    reportAnswer(answer);
    return;
  }
  drawSettings(answer.settings, guide.ok ? guide.guide : null);
}

export function mount(section) {
  box = el("div", "settings");
  box.id = "settings";
  box.dataset.draws = "0";
  parts = { guide: null, panels: [], training: null, jvlink: null };
  section.replaceChildren(box);
  // A JV-Link job that starts or ends changes what the box allows.
  window.trvEvents.listen("home", (event) => {
    if (event && ["start", "done", "idle"].includes(event.type) && !section.hidden) redrawJvlink();
  });
}

export function show() {
  draw();
}

export function onMask() {
  draw();
}

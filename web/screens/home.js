// The home screen: the first-run steps (JV-Link, the initial build), the
// building block while an initial build runs, and the data card and start
// card once a race database exists. Everything is drawn from the host's
// home payload, requested (home_view) or pushed with every fetch event
// (window.__trvHomeEvent); the window's close question while a fetch runs
// comes as window.__trvWindowEvent. #home carries the home state in data-state once
// a payload is drawn; drawing waits for no frame and no layout size.

import { call, DIALOG_LIMIT_MS } from "../lib/bridge.js";
import { buttonRow } from "../lib/button.js";
import { ask } from "../lib/confirm.js";
import { focusedIn, refocus } from "../lib/focus.js";
import { progressBar } from "../lib/progress.js";
import { el, guideStep, reportAnswer, showOutcome, status } from "../lib/view.js";
import { goOnAnswers } from "../lib/words.js";

// A detection may take the helper's full minute.
const DETECT_LIMIT_MS = 90000;

let root = null;
let last = null;
let periodIndex = null;
let autodetectAsked = false;

function band(level, text, className = "band") {
  const node = el("p", className + " band-" + (level || "info"), text);
  node.setAttribute("role", level === "warn" || level === "err" ? "alert" : "status");
  return node;
}

function card(head, className) {
  const node = el("section", "home-card " + className);
  if (head) node.append(el("h2", "home-card-head", head));
  return node;
}

// The period choices as radio buttons; the choice is kept across redraws.
function periodPicker(payload) {
  const choices = payload.period_choices;
  if (periodIndex === null || periodIndex >= choices.length) periodIndex = payload.period_default_index;
  const group = el("fieldset", "period-choices");
  group.append(el("legend", "field-label", payload.labels.period_label));
  choices.forEach((choice, index) => {
    const label = el("label", "period-choice");
    const input = el("input");
    input.type = "radio";
    input.name = "home-period";
    input.value = String(index);
    input.checked = index === periodIndex;
    input.addEventListener("change", () => {
      periodIndex = index;
    });
    label.append(input, document.createTextNode(choice.label));
    group.append(label);
  });
  return group;
}

function chosenPeriod() {
  return last.period_choices[periodIndex] || last.period_choices[0];
}

async function startSetup(key) {
  const [, kind] = key.split("_");
  const choice = chosenPeriod();
  const text = choice.confirms[key] || "";
  if (text && !(await ask({ body: text }, goOnAnswers()))) return;
  const answer = await call("home_setup_start", { period_label: choice.label, kind });
  if (!answer.ok) reportAnswer(answer);
  else status(answer.text || "");
}

async function press(key) {
  if (key.startsWith("setup_") || key.startsWith("rebuild_")) return startSetup(key);
  if (key === "fetch") {
    const answer = await call("home_diff_start");
    return answer.ok ? status(answer.text || "") : reportAnswer(answer);
  }
  if (key === "abort") {
    const answer = await call("home_job_cancel");
    if (!answer.ok) reportAnswer(answer);
    return;
  }
  if (key === "source_retry") {
    const answer = await call("home_setup_start", { retry: true });
    return answer.ok ? status(answer.text || "") : reportAnswer(answer);
  }
  if (key === "jvlink_recheck" || key === "jvlink_settings") return jvlinkPress(key);
  const pages = { jvlink_open: "home_open_jvlink_page", jvlink_guide: "home_open_install_guide" };
  if (pages[key]) {
    const answer = await call(pages[key]);
    status(answer.ok && !answer.opened ? answer.message : "");
    return;
  }
  if (key === "build") document.querySelector('nav.screens button[data-screen="editor"]').click();
  if (key === "manual") {
    const answer = await call("open_manual", { section: "" });
    status(answer.ok && !answer.opened ? answer.message : "");
  }
}

// The JV-Link check and settings buttons, here and in the settings screen's
// JV-Link box: the answer's home payload is drawn whichever screen pressed.
export async function jvlinkPress(key) {
  if (key === "jvlink_recheck") {
    const answer = await call("home_jvlink_recheck", { auto: false }, { limitMs: DETECT_LIMIT_MS });
    if (answer.ok && answer.home) draw(answer.home);
    else reportAnswer(answer);
    return answer;
  }
  // The JV-Link dialog waits for the person.
  const answer = await call("home_open_jvlink_settings", {}, { limitMs: DIALOG_LIMIT_MS });
  if (answer.home) draw(answer.home);
  if (!answer.note_in_step1) status(answer.message || "");
  return answer;
}

function sidebar(payload) {
  const nav = el("nav", "home-nav" + (payload.nav.dimmed ? " dimmed" : ""));
  nav.setAttribute("aria-label", payload.labels.nav_home);
  const records = [
    { key: "home", label: payload.nav.home, kind: "secondary", enabled: true, reason: "" },
    { key: "build", label: payload.nav.build, kind: "secondary", enabled: !payload.nav.dimmed, reason: payload.nav.dim_reason },
  ];
  if (payload.nav.manual_visible) records.push({ key: "manual", label: payload.nav.manual, kind: "secondary", enabled: true, reason: "" });
  const list = buttonRow(records, (key) => (key === "home" ? show() : press(key)));
  list.classList.add("home-nav-list");
  const footer = el("div", "home-footer");
  footer.append(el("span", "home-footer-label", payload.sidebar_footer.label), el("span", "home-footer-value", payload.sidebar_footer.value));
  nav.append(list, footer);
  return nav;
}

function step(record, payload) {
  const node = el("section", "home-step");
  const head = el("div", "home-step-head");
  head.append(el("span", "home-step-no", String(record.no)), el("h3", "home-step-title", record.title));
  if (record.badge) head.append(el("span", "badge badge-" + record.badge_key, record.badge));
  node.append(head, el("p", "home-step-body", record.body));
  if (record.note) node.append(el("p", "note", record.note));
  if (record.guide) {
    const guide = el("details", "home-guide");
    guide.open = record.guide.open;
    guide.append(el("summary", "", record.guide.summary));
    const lines = el("ol", "home-guide-lines");
    for (const line of record.guide.lines) lines.append(el("li", "", line));
    guide.append(lines, buttonRow([...record.guide.buttons_download, ...record.guide.buttons_settings], press));
    guide.append(el("p", "note", record.guide.web_note), buttonRow(record.guide.buttons_web, press));
    node.append(guide);
  }
  if (record.ready_head) node.append(el("h4", "home-step-sub", record.ready_head));
  if (record.kind_label) node.append(periodPicker(payload), el("p", "field-label", record.kind_label));
  node.append(buttonRow(record.buttons, press));
  if (record.kind_note) node.append(el("p", "note", record.kind_note));
  if (record.result_note) node.append(band(record.result_level, record.result_note));
  if (record.key_note) node.append(el("p", "note", record.key_note));
  return node;
}

function firstRun(payload) {
  const node = card(payload.firstrun.head, "home-firstrun");
  for (const record of payload.firstrun.steps) node.append(step(record, payload));
  return node;
}

function building(payload) {
  const block = payload.building;
  const node = card(block.head, "home-building");
  const bar = progressBar();
  bar.update({ percent: block.percent_known ? block.percent : null, phase: block.phase });
  const facts = el("dl", "home-building-facts");
  facts.append(el("dt", "", payload.labels.elapsed), el("dd", "", block.elapsed_text));
  facts.append(el("dt", "", payload.labels.records), el("dd", "", block.records + " " + payload.labels.records_unit));
  node.append(bar.element, facts, buttonRow(block.buttons, press), el("p", "note", block.notes[0]));
  for (const text of block.notes.slice(1)) node.append(band("info", text));
  return node;
}

function dataCard(payload) {
  const data = payload.data_card;
  const node = card(data.head, "home-data");
  const cells = el("div", "home-cells");
  for (const cell of data.cells) {
    const box = el("div", "home-cell");
    box.dataset.key = cell.key;
    box.append(el("div", "home-cell-label", cell.label), el("div", "home-cell-value", cell.value));
    if (cell.sub) box.append(el("div", "home-cell-sub", cell.sub));
    if (cell.sub2) box.append(el("div", "home-cell-sub", cell.sub2));
    cells.append(box);
  }
  node.append(cells);
  if (data.warning.text) node.append(band(data.warning.level, data.warning.text));
  node.append(buttonRow([...data.buttons.slice(0, 1), ...data.abort_buttons], press));
  if (data.note) node.append(el("p", "note", data.note));
  const group = el("div", "home-rebuild");
  group.append(el("h3", "home-step-sub", data.group_title), periodPicker(payload), el("p", "field-label", data.kind_label));
  group.append(buttonRow(data.buttons.slice(1), press));
  if (data.unfinished_note) group.append(band("warn", data.unfinished_note));
  node.append(group);
  return node;
}

function startCard(payload) {
  const start = payload.start_card;
  const node = card("", "home-start");
  node.append(band(start.status_level, start.status), buttonRow(start.buttons, press));
  return node;
}

function offerBand(offer) {
  const node = el("section", "home-offer");
  if (offer.title) node.append(el("h3", "home-step-sub", offer.title));
  if (offer.text) node.append(el("p", "home-offer-text", offer.text));
  node.append(buttonRow(offer.buttons, press));
  return node;
}

// Draws one payload whole; never waits for a frame or a layout size.
function draw(payload) {
  if (!root || !payload || typeof payload !== "object") return;
  last = payload;
  const main = el("div", "home-main");
  main.append(el("p", "breadcrumb", payload.breadcrumb));
  if (payload.notice.text) main.append(band(payload.notice.level, payload.notice.text));
  if (payload.offer.offer) main.append(offerBand(payload.offer));
  if (payload.key_offer.offer) main.append(offerBand(payload.key_offer));
  for (const error of payload.errors) main.append(band("warn", error.message || error.identifier, "band band-small"));
  const state = payload.state;
  if (state === "S0" || state === "S1") main.append(firstRun(payload));
  else if (state === "S2") main.append(building(payload));
  else main.append(dataCard(payload));
  main.append(startCard(payload));
  // A press that draws the screen again (the JV-Link check) keeps the focus.
  const held = focusedIn(root);
  root.replaceChildren(sidebar(payload), main);
  refocus(root, held);
  root.dataset.state = state;
  document.dispatchEvent(new CustomEvent("trv:mask-offer", { detail: payload.mask_available }));
  // Data to work with (the start card's button open): the guide may start.
  const ready = payload.start_card.buttons.some((b) => b.key === "build" && b.enabled);
  // A build started or data there: the guide's first task is done.
  if (state === "S2" || ready) guideStep("home-build");
  const wasReady = root.dataset.ready === "true";
  root.dataset.ready = ready ? "true" : "false";
  if (ready && !wasReady) document.dispatchEvent(new CustomEvent("trv:home-ready"));
}

async function autodetect(payload) {
  if (autodetectAsked || payload.state !== "S1") return;
  autodetectAsked = true;
  const answer = await call("home_jvlink_recheck", { auto: true }, { limitMs: DETECT_LIMIT_MS });
  if (answer.ok && !answer.skipped && answer.home) draw(answer.home);
}

function onEvent(event) {
  if (event && event.view && event.view.ok && event.view.home) draw(event.view.home);
  if (event && event.type === "start" && event.text) status(event.text);
  if (event && event.type === "done") showOutcome(document.getElementById("status"), event);
}

// The window's close button while a fetch runs: the host asks first; on
// consent the window closes and the fetch stops with it.
let closeAsked = false;
async function onWindowEvent(event) {
  if (!event || event.type !== "close_ask" || closeAsked) return;
  closeAsked = true;
  try {
    if (await ask({ body: event.text }, { okLabel: event.ok_label, cancelLabel: event.cancel_label })) {
      await call("window_close");
    }
  } finally {
    closeAsked = false;
  }
}

export function mount(section) {
  root = section.querySelector("#home");
  window.trvEvents.listen("home", onEvent);
  window.trvEvents.listen("window", onWindowEvent);
}

export async function show() {
  const answer = await call("home_view");
  if (!answer.ok) {
    reportAnswer(answer);
    return;
  }
  draw(answer.home);
  autodetect(answer.home);
}

export function onMask() {
  show();
}

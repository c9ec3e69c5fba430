// The operate screen: the target race day chosen from the host's dates, its
// races, the saved rules with their stage judgement and what each needs, the
// freshness of the data, the two fetch buttons with their progress (pushed
// home events) and the JV-Link settings offer after a fetch stopped on the
// usage key, the bet table of an application and the skipped races.
// Every text comes from the host's payloads; the element #operate carries
// data-state: loading, ready, applying, applied, refused or fetching.

import { call } from "../lib/bridge.js";
import { button, buttonRow, setEnabled } from "../lib/button.js";
import { field } from "../lib/field.js";
import { progressBar } from "../lib/progress.js";
import { plainTable } from "../lib/table.js";
import { el, lineText, options, reportAnswer, showOutcome, status, uniqueId } from "../lib/view.js";
import { jvlinkPress } from "./home.js";

let root = null;
let view = null;       // the last operate view payload
let chosenDate = null; // the target date asked for (null: the host's default)
let chosenRule = null; // the rule path selected in the list
let applied = null;    // the last applied payload or refusal
let fetching = "";     // the mode of a fetch started here
let lineDay = null;    // the day a race-day fetch's line tells of (null: no such line)

const parts = {};

function setState(state) {
  root.dataset.state = state;
}

function band(kind, id) {
  const node = el("div", "band band-" + kind);
  node.id = id;
  node.setAttribute("role", "alert");
  node.hidden = true;
  return node;
}

export function mount(section) {
  root = el("div", "operate");
  root.id = "operate";
  setState("loading");
  parts.title = el("h1", "", "");
  parts.buildError = band("err", "operate-build-error");
  parts.sourceError = band("warn", "operate-source-error");

  // The day and its data.
  parts.data = el("section", "panel operate-data");
  parts.dataHead = el("h2", "panel-head");
  parts.datePick = el("select", "select");
  parts.datePick.id = "operate-date";
  parts.datePick.addEventListener("change", () => {
    chosenDate = parts.datePick.value || null;
    applied = null;
    refresh();
  });
  const dateField = field("", parts.datePick);
  parts.dateLabel = dateField.label;
  parts.freshLine = el("p", "value-line");
  parts.freshLine.id = "operate-freshness";
  parts.pastLine = el("p", "note");
  parts.freshRows = el("dl", "facts");
  parts.racedayLine = el("p", "value-line");
  parts.racedayLine.id = "operate-raceday-line";
  parts.races = el("ul", "race-list");
  parts.races.id = "operate-races";
  parts.fetchRow = el("div", "buttons");
  parts.fetchNotes = el("div", "notes");
  parts.progress = progressBar();
  parts.progress.element.id = "operate-progress";
  parts.progress.element.hidden = true;
  parts.fetchLine = el("p", "run-line");
  parts.fetchLine.id = "operate-fetch-line";
  parts.fetchLine.setAttribute("aria-live", "polite");
  parts.keyOffer = el("section", "home-offer operate-key-offer");
  parts.keyOffer.id = "operate-key-offer";
  parts.keyOffer.hidden = true;
  parts.data.append(parts.dataHead, dateField.row, parts.freshLine, parts.pastLine, parts.freshRows, parts.racedayLine,
    parts.races, parts.fetchRow, parts.fetchNotes, parts.progress.element, parts.fetchLine, parts.keyOffer);

  // The saved rules.
  parts.rules = el("section", "panel operate-rules");
  parts.rulesHead = el("h2", "panel-head");
  parts.ruleList = el("div", "rule-list");
  parts.ruleList.id = "operate-rule-list";
  parts.ruleList.setAttribute("role", "radiogroup");
  parts.ruleInfo = el("dl", "facts");
  parts.ruleInfo.id = "operate-rule-info";
  parts.ruleNotes = el("ul", "notes");
  parts.ruleNotes.id = "operate-rule-notes";
  parts.applyRow = el("div", "buttons");
  parts.rules.append(parts.rulesHead, parts.ruleList, parts.ruleInfo, parts.ruleNotes, parts.applyRow);

  // The bets of an application.
  parts.bets = el("section", "panel operate-bets");
  parts.betsHead = el("h2", "panel-head");
  parts.appliedLine = el("p", "value-line");
  parts.appliedLine.id = "operate-applied-line";
  parts.refusal = band("err", "operate-refusal");
  parts.summary = el("p", "value-line");
  parts.summary.id = "operate-summary";
  parts.betNotes = el("ul", "notes");
  parts.betTable = el("div", "table-scroll");
  parts.betTable.id = "operate-bets";
  parts.skips = el("details", "skip-fold");
  parts.skips.id = "operate-skips";
  parts.record = el("p", "note");
  parts.record.id = "operate-record";
  parts.bets.append(parts.betsHead, parts.appliedLine, parts.refusal, parts.summary, parts.betNotes, parts.betTable,
    parts.skips, parts.record);

  parts.notes = el("ul", "notes standing-notes");
  const layout = el("div", "operate-layout");
  layout.append(parts.data, parts.rules);
  root.append(parts.title, parts.buildError, parts.sourceError, layout, parts.bets, parts.notes);
  section.replaceChildren(root);

  window.trvEvents.listen("home", onHomeEvent);
}

export function show() {
  refresh();
}

export async function onMask() {
  await refresh();
  if (applied && applied.ok) {
    const answer = await call("operate_applied");
    if (answer.ok && answer.applied) {
      applied = answer.applied;
      drawApplied();
    }
  }
}

async function refresh() {
  const answer = await call("operate_view", chosenDate ? { target_date: chosenDate } : {});
  if (!answer.ok) {
    reportAnswer(answer);
    setState("refused");
    return;
  }
  view = answer.operate;
  draw();
}

function draw() {
  const labels = view.labels;
  parts.title.textContent = labels.nav;
  showBand(parts.buildError, view.build_error);
  showBand(parts.sourceError, view.source_error, view.reload_label);

  parts.dataHead.textContent = labels.data_head;
  parts.dateLabel.textContent = labels.target_date_label;
  parts.datePick.replaceChildren(...options(view.target_dates, (d) => d.selected));
  const fresh = view.freshness;
  parts.freshLine.textContent = fresh ? fresh.line : "";
  parts.pastLine.textContent = fresh ? fresh.past_line : "";
  parts.pastLine.hidden = !fresh || !fresh.past_line;
  parts.freshRows.replaceChildren(...(fresh ? fresh.rows : []).flatMap((row) => [el("dt", "", row.label), el("dd", "", row.value)]));
  parts.racedayLine.textContent = view.raceday_line;
  parts.races.replaceChildren(...view.races.map((race) => {
    const item = el("li", race.identifier ? "race race-failed" : "race");
    item.dataset.raceId = race.race_id;
    item.append(el("span", "race-course", race.course), el("span", "race-no", race.race_no_text),
      el("span", "race-time", race.start_time));
    if (race.identifier) {
      item.title = race.identifier + ": " + race.message;
      item.append(el("span", "race-issue", race.identifier));
    }
    return item;
  }));
  drawFetch();
  drawRules();
  parts.notes.replaceChildren(...view.notes.map((text) => el("li", "", text)));
  parts.betsHead.textContent = labels.bets_head;
  drawApplied();
  if (!fetching) setState(applied ? (applied.ok ? "applied" : "refused") : "ready");
}

function showBand(node, error, reloadLabel = "") {
  node.hidden = !error;
  node.replaceChildren();
  if (!error) return;
  node.append(el("span", "band-id", error.identifier), el("span", "band-text", error.message));
  node.title = error.detail || "";
  if (reloadLabel) {
    const reload = button({ key: "reload", label: reloadLabel, kind: "secondary", enabled: true }, () => refresh());
    reload.id = "operate-reload";
    node.append(reload);
  }
}

// The day shown: the host's target date.
function shownDay() {
  const chosen = view.target_dates.find((d) => d.selected);
  return chosen ? chosen.value : null;
}

function fetchButton(key, label, record, onPress) {
  const node = button({ key, label, kind: "secondary", enabled: Boolean(record && record.enabled) }, onPress);
  node.id = "operate-" + key;
  if (record && !record.enabled && record.message) node.title = record.message;
  return node;
}

function drawFetch() {
  const labels = view.labels;
  parts.fetchRow.replaceChildren(
    fetchButton("fetch", labels.fetch_button, view.fetch, () => startFetch("operate_fetch", {}, "master_diff")),
    fetchButton("fetch_raceday", labels.fetch_raceday_button, view.fetch_raceday,
      () => startFetch("operate_fetch_raceday", chosenDate ? { target_date: chosenDate } : {}, "raceday")));
  parts.fetchNotes.replaceChildren(el("p", "note", labels.fetch_scope_note), el("p", "note", view.fetch_note));
  // A race-day fetch's line belongs to its day: once the fetch has ended,
  // another day shown takes it away, here and on the status line.
  if (lineDay && !fetching && lineDay !== shownDay()) {
    const statusLine = document.getElementById("status");
    if (statusLine.textContent === parts.fetchLine.textContent) status("");
    lineText(parts.fetchLine, "");
    lineDay = null;
  }
  const offer = view.key_offer;
  parts.keyOffer.hidden = !offer.offer;
  parts.keyOffer.replaceChildren();
  if (offer.offer) {
    if (offer.title) parts.keyOffer.append(el("h3", "home-step-sub", offer.title));
    if (offer.text) parts.keyOffer.append(el("p", "home-offer-text", offer.text));
    parts.keyOffer.append(buttonRow(offer.buttons, pressOffer));
  }
}

// The offer's JV-Link settings button, as on the home screen; the view is
// read again afterwards (the dialog may have changed what blocks a fetch).
async function pressOffer(key) {
  await jvlinkPress(key);
  refresh();
}

async function startFetch(op, args, mode) {
  const day = mode === "raceday" ? shownDay() : null;
  const answer = await call(op, args);
  lineDay = day;
  if (!answer.ok) {
    showOutcome(parts.fetchLine, answer);
    return;
  }
  fetching = mode;
  applied = null;
  drawApplied();
  setState("fetching");
  parts.progress.element.hidden = false;
  parts.progress.update({ phase: "" });
  for (const node of parts.fetchRow.querySelectorAll("button")) setEnabled(node, false);
}

function onHomeEvent(event) {
  if (!root || !fetching) return;
  if (event.type === "progress" || event.type === "start") {
    const p = event.progress || {};
    parts.progress.update({ percent: p.percent ?? null, phase: p.phase || "" });
    lineText(parts.fetchLine, p.elapsed_text || "");
  } else if (event.type === "done" || event.type === "idle") {
    if (event.type === "done") showOutcome(parts.fetchLine, event);
    fetching = "";
    parts.progress.element.hidden = true;
    refresh();
  }
}

function drawRules() {
  const labels = view.labels;
  parts.rulesHead.textContent = labels.rules_head;
  if (!view.rules.length) {
    parts.ruleList.replaceChildren(el("p", "note", labels.no_rules));
  } else {
    if (!view.rules.some((r) => r.path === chosenRule)) chosenRule = view.rules[0].path;
    const name = uniqueId("rule");
    parts.ruleList.replaceChildren(...view.rules.map((rule) => {
      const item = el("label", "rule-choice");
      const radio = el("input");
      radio.type = "radio";
      radio.name = name;
      radio.value = rule.path;
      radio.checked = rule.path === chosenRule;
      radio.addEventListener("change", () => {
        chosenRule = rule.path;
        drawRuleInfo();
      });
      item.append(radio, el("span", "rule-name", rule.name), el("span", "stage stage-" + (rule.stage || "none"), rule.stage_label));
      return item;
    }));
  }
  drawRuleInfo();
}

function drawRuleInfo() {
  const labels = view.labels;
  const rule = view.rules.find((r) => r.path === chosenRule) || null;
  parts.ruleInfo.replaceChildren(...(rule ? labels.rule_info_rows : []).flatMap((row) => [
    el("dt", "", row.label), el("dd", "", String(rule[row.key] ?? "")),
  ]));
  parts.ruleNotes.replaceChildren(...(rule ? rule.notes : []).map((text) => el("li", "", text)));
  const apply = button({ key: "apply", label: labels.apply_button, kind: "primary",
    enabled: Boolean(rule && rule.can_apply && !view.build_error) }, () => applyRule());
  apply.id = "operate-apply";
  parts.applyRow.replaceChildren(apply);
}

async function applyRule() {
  setState("applying");
  applied = await call("operate_apply", { path: chosenRule });
  drawApplied();
  // The table or the refusal lies below the rule list: bring it into view.
  parts.bets.scrollIntoView({ block: "start" });
  setState(applied.ok ? "applied" : "refused");
}

function drawApplied() {
  const labels = view ? view.labels : {};
  const a = applied;
  parts.refusal.hidden = !(a && !a.ok);
  parts.refusal.replaceChildren();
  if (a && !a.ok) {
    parts.refusal.append(el("span", "band-id", a.identifier || a.kind || ""),
      el("span", "band-text", a.message || a.detail || ""));
  }
  const ok = Boolean(a && a.ok);
  parts.appliedLine.textContent = ok ? a.applied_line : (labels.applied_rule_none || "");
  parts.summary.textContent = ok ? a.summary : (a ? "" : (labels.not_applied || ""));
  parts.betNotes.replaceChildren(...(ok ? [a.empty_note, a.stake_note, a.started_note, a.basis_note] : [])
    .filter((t) => t).map((t) => el("li", "", t)));
  parts.betTable.replaceChildren();
  parts.betTable.hidden = !(ok && a.rows.length);
  if (ok && a.rows.length) parts.betTable.append(plainTable(a.columns, a.rows, ["stake_yen"]));
  parts.skips.replaceChildren();
  parts.skips.hidden = !(ok && a.skip_fold);
  if (ok && a.skip_fold) {
    parts.skips.append(el("summary", "", a.skip_fold.summary), plainTable(a.skip_fold.columns, a.skip_fold.rows));
  }
  parts.record.textContent = ok && a.record && a.record.ok === false ? a.record.message : "";
}

// The results screen: the run panel and the flow diagram above, the results
// of the shown document below in three tabs (summary, analysis, detail)
// with the two CSV exports. Everything is drawn from fresh payloads on each
// arrival, after a run has ended and when the share mask toggles; a tab
// whose sources are unchanged (the same results payload, document and mask)
// keeps what it drew, with its place, drill-down and page. The element
// #results carries data-state (empty or shown) and data-draws, the number
// of whole redraws finished; each tab panel data-drawn once drawn.

import { call, DIALOG_LIMIT_MS } from "../lib/bridge.js";
import { button } from "../lib/button.js";
import { fitNow, fitted } from "../lib/chart.js";
import { focusLost } from "../lib/focus.js";
import { el, reportAnswer } from "../lib/view.js";
import { drawAnalysis } from "./analysis.js";
import { detailTab } from "./detail.js";
import { flowDiagram } from "./flow.js";
import { runPanel } from "./run.js";
import { drawSummary } from "./summary.js";

const TABS = ["summary", "analysis", "detail"];

let panel = null;
let flowBox = null;
let resultsBox = null;
let tabList = null;
let panels = {};
let detail = null;
let csvLine = null;
let csvButtons = null;
let csvSummary = null;
let draws = 0;
let current = "summary";
let shown = null; // the results payload drawn
let shownPath = null; // the document it was drawn from
let wanted = {}; // per tab, what it is to be drawn from
let drawnFrom = {}; // per tab, what it was drawn from
let drawing = Promise.resolve();
let flowFrom = null; // the flow answer drawn, as JSON

export function mount(section) {
  panel = runPanel({
    onEnd: (event) => redraw().then(() => {
      if (event.type === "done") resultsBox.scrollIntoView({ block: "start" });
    }),
    onRule: () => redraw(),
  });
  flowBox = el("section", "panel flow-panel");
  flowBox.id = "flow";
  flowFrom = null;
  const top = el("div", "results-top");
  top.append(panel.element, flowBox);

  resultsBox = el("section", "results");
  resultsBox.id = "results";
  resultsBox.dataset.state = "empty";
  tabList = el("div", "tabs");
  tabList.setAttribute("role", "tablist");
  csvButtons = el("div", "buttons csv-buttons");
  csvLine = el("p", "csv-line");
  csvLine.id = "csv-line";
  csvLine.setAttribute("aria-live", "polite");
  const head = el("div", "results-head");
  head.append(tabList, csvButtons);
  csvSummary = el("p", "csv-summary");
  csvSummary.id = "csv-summary";
  const note = el("p", "note results-note");
  note.id = "results-note";
  panels = {};
  for (const key of TABS) {
    const box = el("div", "tab-panel");
    box.id = "tab-" + key;
    box.setAttribute("role", "tabpanel");
    box.dataset.tab = key;
    box.hidden = key !== current;
    panels[key] = box;
  }
  detail = detailTab();
  panels.detail.append(detail.element);
  resultsBox.append(note, head, csvSummary, csvLine, panels.summary, panels.analysis, panels.detail);
  section.replaceChildren(top, resultsBox);
}

// Both answer the redraw's promise.
export function show() {
  return redraw();
}

export function onMask() {
  return redraw();
}

function redraw() {
  const counted = async () => {
    try {
      await drawAll();
    } finally {
      draws += 1;
      resultsBox.dataset.draws = String(draws);
    }
  };
  drawing = drawing.then(counted, counted);
  return drawing;
}

async function drawAll() {
  const flow = await panel.refresh();
  drawFlow(flow);
  const answer = await call("results_open");
  if (!answer.ok) {
    reportAnswer(answer);
    return;
  }
  const note = document.getElementById("results-note");
  if (answer.empty) {
    shown = null;
    shownPath = null;
    wanted = {};
    drawnFrom = {};
    resultsBox.dataset.state = "empty";
    note.textContent = answer.note;
    note.hidden = false;
    for (const box of Object.values(panels)) box.hidden = true;
    tabList.replaceChildren();
    csvButtons.replaceChildren();
    csvSummary.textContent = "";
    csvLine.textContent = "";
    return;
  }
  note.hidden = true;
  if (answer.out_path !== shownPath) anotherDocument(answer.out_path);
  shown = answer.results;
  resultsBox.dataset.state = "shown";
  resultsBox.dataset.outPath = answer.out_path;
  drawTabs(shown.tabs);
  await drawCsv();
  wanted = sources(answer);
  for (const [key, box] of Object.entries(panels)) {
    if (drawnFrom[key] !== wanted[key]) delete box.dataset.drawn;
  }
  await drawTab(current);
}

// Another document opens on its summary, and the answer of an export from
// the one before goes with it.
function anotherDocument(path) {
  shownPath = path;
  current = "summary";
  for (const [key, box] of Object.entries(panels)) box.hidden = key !== current;
  csvLine.textContent = "";
  delete csvLine.dataset.ok;
}

// What each tab is drawn from: the summary the whole results payload; the
// analysis its frame and the composition, and the axis cards of the
// document under the mask; the detail the document's rows under the mask.
// A document's path always names the same content.
function sources(answer) {
  const doc = answer.out_path + "\n" + String(answer.results.mask);
  return {
    summary: JSON.stringify(answer.results),
    analysis: doc + "\n" + JSON.stringify([answer.results.axes, answer.results.population]),
    detail: doc,
  };
}

// The diagram is drawn again only when its answer has changed.
function drawFlow(answer) {
  const from = JSON.stringify(answer ?? null);
  if (from === flowFrom) return;
  flowFrom = from;
  if (!answer || !answer.ok) {
    flowBox.replaceChildren(el("p", "note warn", (answer && (answer.detail || answer.message)) || ""));
    return;
  }
  flowBox.dataset.pending = String(answer.pending);
  const box = el("div", "chart-box");
  flowBox.replaceChildren(fitted(box, (width) => flowDiagram(answer.flow, width)));
  fitNow([box]);
}

function drawTabs(names) {
  tabList.replaceChildren();
  TABS.forEach((key, i) => {
    const tab = el("button", "tab", names[i]);
    tab.type = "button";
    tab.id = "tab-button-" + key;
    tab.setAttribute("role", "tab");
    tab.dataset.tab = key;
    tab.setAttribute("aria-controls", "tab-" + key);
    tab.setAttribute("aria-selected", String(key === current));
    tab.tabIndex = key === current ? 0 : -1;
    tab.addEventListener("click", () => select(key));
    tab.addEventListener("keydown", (e) => {
      if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
      e.preventDefault();
      const next = TABS[(TABS.indexOf(key) + (e.key === "ArrowRight" ? 1 : TABS.length - 1)) % TABS.length];
      select(next).then(() => document.getElementById("tab-button-" + next).focus());
    });
    panels[key].setAttribute("aria-labelledby", tab.id);
    tabList.append(tab);
  });
}

// Shows a tab, drawn once per shown payload.
export async function select(key) {
  current = key;
  for (const tab of tabList.querySelectorAll("[role=tab]")) {
    const on = tab.dataset.tab === key;
    tab.setAttribute("aria-selected", String(on));
    tab.tabIndex = on ? 0 : -1;
  }
  for (const [name, box] of Object.entries(panels)) box.hidden = name !== key;
  await drawTab(key);
}

async function drawTab(key) {
  const box = panels[key];
  box.hidden = false;
  if (!shown || box.dataset.drawn) return;
  const from = wanted[key];
  if (key === "summary") {
    drawSummary(box, shown);
    fitNow(box.querySelectorAll(".chart-box"));
  }
  if (key === "analysis") await drawAnalysis(box, shown, drill);
  if (key === "detail") await detail.narrow(null, "");
  drawnFrom[key] = from;
  box.dataset.drawn = "true";
}

// The races of an analysis cell in the detail tab; the cell pressed is
// hidden with its tab, and the focus goes to the races listed.
async function drill(raceIds, note) {
  await select("detail");
  await detail.narrow(raceIds, note);
  if (focusLost()) detail.focus();
}

async function drawCsv() {
  const answer = await call("csv_view");
  if (!answer.ok) {
    reportAnswer(answer);
    return;
  }
  const view = answer.csv;
  const exportAs = async (kind) => {
    csvLine.textContent = "";
    // The native dialog waits for the person.
    const result = await call(kind === "bets" ? "csv_export_bets" : "csv_export_results", {},
      { limitMs: DIALOG_LIMIT_MS });
    csvLine.dataset.ok = String(result.ok === true);
    csvLine.textContent = result.message || result.detail || "";
  };
  const bets = button({ key: "csv_bets", label: view.buttons.bets, kind: "secondary", enabled: view.enabled,
    reason: view.lock_reason }, () => exportAs("bets"));
  bets.id = "csv-bets";
  const results = button({ key: "csv_results", label: view.buttons.results, kind: "secondary", enabled: view.enabled,
    reason: view.lock_reason }, () => exportAs("results"));
  results.id = "csv-results";
  // The line names the rule hash and the period: not shown under the mask.
  csvSummary.textContent = shown && shown.mask ? "" : view.summary;
  csvButtons.replaceChildren(bets, results);
}

// The summary tab of the results screen: the judgement and interval line,
// the result cards, the equity curve with its drawdown and hold-out split,
// the monthly profit bars, the profit histogram, the variants table, the
// honest counts, the gate disclosure and the provenance. Texts are the
// payload's, and the titles that the payload does not carry are the host's
// words (lib/words.js); the page formats raw yen amounts (or shows the mask
// text) and the equity chart's year-month labels.

import { barChart, drawdownBand, fitted, histogram, lineChart } from "../lib/chart.js";
import { plainTable } from "../lib/table.js";
import { countText, el, yen } from "../lib/view.js";
import { withNote, words } from "../lib/words.js";

function section(title, ...children) {
  const node = el("section", "block");
  if (title) node.append(el("h2", "block-title", title));
  node.append(...children);
  return node;
}

function cardBox(key, label, value, extra = "") {
  const node = el("div", "card");
  node.dataset.card = key;
  node.append(el("div", "card-label", label), el("div", "card-value", value));
  if (extra) node.append(el("div", "card-extra", extra));
  return node;
}

function table(columns, rows, numeric = []) {
  const scroll = el("div", "table-scroll");
  scroll.append(plainTable(columns, rows, numeric));
  return scroll;
}

// "2024-01-07" to "2024-01"; "202401" to "2024-01".
function yearMonth(text) {
  const digits = String(text).replace(/-/g, "");
  return digits.slice(0, 4) + "-" + digits.slice(4, 6);
}

function equityChart(overview, payload) {
  const equity = overview.equity;
  const points = equity.points.map(([seq, cum]) => [seq, cum]);
  const format = (v) => yen(v, payload);
  // A label at the first point of each month; the chart thins them to fit.
  const xLabels = [];
  let month = "";
  for (const [seq, , date] of equity.points) {
    const ym = yearMonth(date);
    if (ym !== month) {
      xLabels.push({ x: seq, text: ym });
      month = ym;
    }
  }
  const dots = [];
  if (equity.dd_index !== null && equity.dd_index !== undefined && equity.points[equity.dd_index]) {
    const [x, y] = equity.points[equity.dd_index];
    const label = words("summary").max_drawdown + " " + yen(equity.max_drawdown, payload);
    dots.push({ x, y, label, className: "dd" });
  }
  // The hold-out split: the boundary of an excluded simulation period, else
  // the boundary date of an in-sample run when it lies within the curve.
  const markers = [];
  let split = null;
  const sim = overview.sim_period;
  if (sim && Number.isInteger(sim.boundary_index)) {
    split = sim.boundary_index;
  } else if (overview.oos.boundary_date) {
    const at = equity.points.find(([, , date]) => date >= overview.oos.boundary_date);
    if (at) split = at[0];
  }
  let series = [{ points }];
  if (split !== null) {
    markers.push({ x: split, label: overview.oos.sim_label });
    series = [
      { points: points.filter(([x]) => x <= split) },
      { points: points.filter(([x]) => x >= split), className: "series-2" },
    ];
  }
  const box = el("div", "chart-box");
  box.id = "equity-chart";
  return fitted(box, (width) => lineChart({
    series, band: { points: drawdownBand(points) }, markers, dots, xLabels, format, label: words("summary").equity,
    width, height: 260,
  }));
}

// The months' labels go at a whole number of months apart that divides the
// year, counted from the first January, so that they stay in step.
const MONTH_STEPS = [1, 2, 3, 4, 6, 12, 24];

function monthlyChart(overview, payload) {
  const bars = overview.monthly.map((m) => ({ label: yearMonth(m.month), value: m.profit }));
  const january = overview.monthly.findIndex((m) => String(m.month).slice(4, 6) === "01");
  const box = el("div", "chart-box");
  box.id = "monthly-chart";
  return fitted(box, (width) => barChart({
    bars, format: (v) => yen(v, payload), label: overview.monthly_labels.title, width,
    labelFrom: Math.max(0, january), labelSteps: MONTH_STEPS, yLabels: !payload.mask,
  }));
}

function histogramChart(hist) {
  const box = el("div", "chart-box");
  box.id = "histogram-chart";
  return fitted(box, (width) => histogram({
    bins: hist.bins, least: hist.profit_min, most: hist.profit_max, format: (v) => yen(v, hist),
    countFormat: countText, label: words("summary").histogram, width,
  }));
}

function cards(overview, payload) {
  const c = overview.cards;
  const honest = overview.honest;
  const rows = honest.row_labels;
  const grid = el("div", "cards");
  grid.id = "summary-cards";
  grid.append(
    cardBox("recovery_main", c.recovery_main_label, c.recovery_main),
    cardBox("recovery_ref", c.recovery_ref_label, c.recovery_ref),
    cardBox("hit_rate_bets", words("summary").hit_rate_bets, c.hit_rate_bets,
      countText(c.n_hit) + " / " + countText(c.n_decided)),
    cardBox("hit_rate_races", words("summary").hit_rate_races, c.hit_rate_races,
      countText(c.n_hit_races) + " / " + countText(c.n_races_with_decided)),
    cardBox("sum_stake", rows["sum-stake"], yen(c.sum_stake, payload)),
    cardBox("sum_return", rows["sum-return"], yen(c.sum_return, payload)),
    cardBox("profit", rows.profit, yen(c.profit, payload)),
    cardBox("max_drawdown", words("summary").max_drawdown, yen(c.max_drawdown, payload)),
    cardBox("streak", words("summary").streak, countText(c.streak)),
    cardBox("n_bets", rows.bets, countText(c.n_bets)),
    cardBox("n_races_with_bets", rows["bet-races"], countText(c.n_races_with_bets)),
    cardBox("n_refunded", rows.refund, countText(c.n_refunded)),
  );
  for (const node of grid.querySelectorAll(".card")) {
    const key = node.dataset.card;
    if (["sum_stake", "sum_return", "profit", "max_drawdown"].includes(key)) node.classList.add("amount");
    if (key === "profit" && !payload.mask && c.profit < 0) node.classList.add("negative");
  }
  return grid;
}

function conditions(overview) {
  const c = overview.cards.conditions;
  const list = el("p", "conditions");
  list.id = "summary-conditions";
  list.textContent = [c.period, c.bet_label, c.mode_label, c.odds].filter(Boolean).join(words("joiners").slash);
  return list;
}

function variants(overview, payload) {
  const v = overview.variants;
  const columns = [
    { key: "label", label: words("summary").variants },
    { key: "recovery", label: overview.cards.recovery_main_label },
    { key: "n_decided", label: overview.honest.row_labels.decided },
    { key: "profit", label: overview.honest.row_labels.profit },
    { key: "source", label: "" },
  ];
  const rows = v.columns.map((col) => ({
    label: col.label,
    recovery: col.state === "not_run" ? col.not_run_label : col.recovery,
    n_decided: col.state === "not_run" ? "" : countText(col.n_decided),
    profit: col.state === "not_run" ? "" : yen(col.profit_yen, payload),
    source: col.source ? col.source_prefix + col.source : "",
  }));
  const node = el("div", "variants");
  node.id = "summary-variants";
  node.append(table(columns, rows, ["recovery", "n_decided", "profit"]));
  v.columns.forEach((col, i) => {
    if (col.state === "current") node.querySelectorAll("tbody tr")[i].classList.add("current");
  });
  node.append(el("p", "note", v.current_note), el("p", "note warn", v.match_warning));
  return node;
}

function honestTable(overview, payload) {
  const h = overview.honest;
  const c = overview.cards;
  const labels = h.row_labels;
  const count = (n) => (n === null || n === undefined ? h.not_recorded : countText(n));
  const rows = [
    ["races", count(c.conditions.n_races)],
    ["bet-races", count(c.n_races_with_bets)],
    ["bets", count(c.n_bets)],
    ["decided", count(c.n_decided)],
    ["hit", count(c.n_hit)],
    ["hit-races", count(c.n_hit_races)],
    ["sum-stake", yen(c.sum_stake, payload)],
    ["sum-return", yen(c.sum_return, payload)],
    ["profit", yen(c.profit, payload)],
    ["refund", withNote(count(h.refund.count), yen(h.refund.amount, payload))],
    ["cancel-post", count(h.cancel_post)],
    ["skip-rule", count(h.skip_split.rule)],
    ["skip-data", count(h.skip_split.data)],
    ["layer1", count(h.layers.n_layer1)],
    ["layer2", count(h.layers.n_layer2)],
    ["zero-filled", count(h.zero_filled)],
  ].map(([key, value]) => ({ key, label: labels[key], value }));
  for (const [reason, n] of Object.entries(h.skip_breakdown)) {
    const label = labels["skip-breakdown"] + words("joiners").colon + (h.skip_labels[reason] || reason);
    rows.push({ key: "skip-" + reason, label, value: count(n) });
  }
  for (const key of h.cut_keys) rows.push({ key: "cut-" + key, label: h.cut_labels[key], value: count(h.cuts[key]) });
  const columns = [{ key: "label", label: words("summary").honest }, { key: "value", label: "" }];
  const node = table(columns, rows, ["value"]);
  node.id = "summary-honest";
  rows.forEach((row, i) => {
    node.querySelectorAll("tbody tr")[i].dataset.row = row.key;
  });
  return node;
}

function disclosure(results) {
  const gate = results.disclosure.gate;
  const node = el("div", "disclosure");
  node.id = "summary-gate";
  node.append(el("p", gate.count ? "note warn" : "note", gate.count === null ? gate.none_text : gate.summary));
  if (gate.rows && gate.rows.length) node.append(table(gate.columns, gate.rows, ["count"]));
  return node;
}

function provenance(overview) {
  const header = overview.header;
  const details = el("details", "provenance");
  details.append(el("summary", "", words("summary").provenance));
  details.append(el("p", "note", header.db_identity), el("p", header.takeout_warning ? "note warn" : "note", header.takeout));
  if (header.diff_note) details.append(el("p", "note warn", header.diff_note));
  details.append(table([{ key: "key", label: "" }, { key: "value", label: "" }], header.rows));
  return details;
}

// Draws the tab into `box` from the results payload.
export function drawSummary(box, results) {
  const overview = results.overview;
  const payload = { mask: results.mask, mask_text: results.mask_text };
  const judgment = el("p", "judgment judgment-" + overview.judgment.severity, overview.judgment.text);
  judgment.id = "summary-judgment";
  const interval = el("p", "interval", overview.interval);
  interval.id = "summary-interval";
  const head = el("div", "summary-head");
  head.append(judgment, interval, conditions(overview));
  if (overview.cards.recovery_note) head.append(el("p", "note", overview.cards.recovery_note));
  if (overview.honest.divergence) {
    head.append(el("p", "note " + (overview.honest.divergence.severity === "warn" ? "warn" : ""),
      overview.honest.divergence.message));
  }
  const charts = el("div", "chart-grid");
  charts.append(
    section(words("summary").equity, equityChart(overview, payload)),
    section(overview.monthly_labels.title, monthlyChart(overview, payload)),
    section(withNote(words("summary").histogram, words("summary").bin_width + words("joiners").colon +
      results.histogram.bin_width_text), histogramChart(results.histogram),
      el("p", "note", words("summary").histogram_scale)),
  );
  charts.firstChild.classList.add("wide");
  box.replaceChildren(
    head,
    cards(overview, payload),
    charts,
    section(words("summary").variants, variants(overview, payload)),
    section(words("summary").honest, honestTable(overview, payload)),
    section("", disclosure(results), el("p", "note", overview.ts_disclosure), provenance(overview),
      el("p", "note disclaimer", overview.cards.disclaimer)),
  );
}

// The per-value statistics popup of the rule editor: how the horses of the
// races that pass the race conditions fared by value of one filter
// condition's column. Opened on a condition row (open(nid)); the host
// answers at once with a one-line form (computing or unavailable) and sends
// the numbers later as factor events with the popup's token. The numeric
// form draws either the value graph (a bar of horses per value band, the
// part the bounds keep lit, with the win rate and the stake-equal recovery
// as dots and that recovery's spread over the years as a line) or the
// threshold graph (what "at most" or "at least" each band's end keeps),
// under a slider over the column's ticks, with the figures of the graph
// shown as a table; the category form draws the same value graph per
// category and lists the categories to pick. Applying writes the bounds
// back into the condition row through the session's edit operations. Every
// text is the host's. Each control carries data-key, so that a redraw puts
// the focus back where it was, and closing gives it back to the opener.

import { call } from "../lib/bridge.js";
import { isDisabled, setEnabled } from "../lib/button.js";
import { binChart } from "../lib/chart.js";
import { focusedIn, focusLost, focusReturn, keepFocus, refocus } from "../lib/focus.js";
import { progressBar } from "../lib/progress.js";
import { rowsTable } from "../lib/table.js";
import { clearPassing, countText, el, guideStep, reportAnswer, status, uniqueId } from "../lib/view.js";
import { words as pageWords } from "../lib/words.js";
const RATES = ["win", "place", "stake_equal", "payout_equal", "place_recovery"];
// The slider runs over the bins as the chart draws them: every bin the same
// width and its ticks spread evenly inside it, so the knob stands under the
// bar it cuts (a column's last bin can hold most of its ticks). A position
// is PER_BIN units a bin (the host's span of the bounds is in them too);
// where a bin has more ticks than units, the steps and the field reach the
// ticks in between.
const PER_BIN = 1000;
let nextToken = 1;
let popup = null; // the open popup: {nid, token, dialog, body, payload, row, ...}

window.trvEvents.listen("factor", (event) => {
  if (!popup || event.token !== popup.token) return;
  if (event.type === "factor") drawPayload(event.payload);
  else if (event.type === "factor_preparing" || event.type === "factor_applying") drawProgress(event);
  else drawLine(event.text || "", "fs-error");
});

// The write-back when the opener gives none: a bare session call.
const sessionWrite = (op, args) => call("edit_op", { op, args });

// Opens the popup on the filter condition `nid`. `write(op, args)` makes the
// write-back (the editor's own edit, so the row redraws from it); opened
// again from inside, the popup keeps the writer it was opened with. Closed,
// it gives the focus back to the control that opened it (or the one drawn
// in its place since).
export async function open(nid, { pick = null, others = null, write = null } = {}) {
  const token = nextToken++;
  if (!popup) build();
  // Opened again from inside (a pick, the other conditions): the figures
  // stand until the new ones arrive.
  const reopening = popup.dialog.open && popup.nid === nid;
  const writer = write || (reopening ? popup.write : sessionWrite);
  if (!popup.dialog.open) popup.back = focusReturn();
  Object.assign(popup, { nid, token, others, write: writer, payload: null, row: null, applied: null, fresh: !reopening,
    held: reopening ? popup.held : null });
  // The opening's token, for a look from outside (a test asks the host the same).
  popup.dialog.dataset.token = String(token);
  if (!popup.dialog.open) popup.dialog.showModal();
  if (!reopening) {
    drawLine("", "");
    clearPassing();
  }
  guideStep("s2-fs-open");
  const args = { nid, token };
  if (pick) args.pick = pick;
  if (others !== null) args.others = others;
  const answer = await call("factor_stats_view", args);
  if (!popup || popup.token !== token) return answer;
  if (!answer.ok) {
    drawLine(answer.message || answer.identifier || "", "fs-error");
    return answer;
  }
  // The numbers may already be here; the one-line form only stands in for them.
  const unavailable = answer.state === "unavailable";
  if (!popup.payload && (!reopening || unavailable)) drawHead(answer.payload, answer.payload.text, unavailable ? "fs-error" : "");
  return answer;
}

export function close() {
  if (popup && popup.dialog.open) popup.dialog.close();
}

function build() {
  const dialog = el("dialog", "dialog fs-dialog");
  const title = el("h2", "dialog-title fs-title");
  title.id = uniqueId("fs-title");
  dialog.setAttribute("aria-labelledby", title.id);
  const shut = keyed(el("button", "btn btn-secondary fs-close", pageWords("popup").close), "fs-close");
  shut.type = "button";
  shut.addEventListener("click", () => dialog.close());
  const head = el("div", "fs-head");
  head.append(title, shut);
  const body = el("div", "fs-body");
  dialog.append(head, body);
  dialog.addEventListener("close", () => {
    if (popup) popup.token = 0; // later events of this opening are not shown
    if (popup.back) popup.back();
    popup.back = null;
    guideStep("s2-fs-close");
  });
  document.body.append(dialog);
  popup = { dialog, title, body, view: "value" };
}

function keyed(node, key) {
  node.dataset.key = key;
  return node;
}

function button(className, text, key, onPress) {
  const node = keyed(el("button", "btn " + className, text), key);
  node.type = "button";
  node.addEventListener("click", () => {
    if (!isDisabled(node)) onPress();
  });
  return node;
}

// Replaces what the popup shows with `parts`; the control that had the
// focus, or had it before a progress stood in, gets it back by its key.
function fill(parts) {
  const held = focusedIn(popup.body) || popup.held;
  popup.held = null;
  popup.body.replaceChildren(...parts);
  return refocus(popup.body, held);
}

// Stands in for the figures (a line, a progress bar): the focused control
// is remembered for the figures that follow.
function standIn(parts) {
  if (!popup.held) popup.held = focusedIn(popup.body);
  popup.body.replaceChildren(...parts);
}

function drawHead(payload, text, cls) {
  popup.title.textContent = payload.title || "";
  const parts = [...fixedFilters(payload.filters || {}, payload.words || {})];
  if (text) parts.push(el("p", "fs-line " + cls, text));
  standIn(parts);
}

function drawLine(text, cls) {
  const kept = [...popup.body.querySelectorAll(".fs-filters, .fs-fixed")];
  standIn([...kept, el("p", "fs-line " + cls, text)]);
}

function drawProgress(event) {
  if (popup.payload) return; // the numbers stand: a later pass keeps them
  if (popup.body.querySelector(".fs-bars,.fs-cats") && event.type === "factor_preparing") return;
  const kept = [...popup.body.querySelectorAll(".fs-filters, .fs-fixed")];
  const bar = progressBar(
    event.type === "factor_applying"
      ? { onCancel: () => call("factor_stats_view", { nid: popup.nid, token: popup.token, cancel: true }), cancelLabel: event.cancel }
      : {},
  );
  const lines = Array.isArray(event.text) ? event.text : [event.text || ""];
  bar.update({ done: event.done, total: event.total, phase: lines.join(pageWords("joiners").gap) });
  bar.element.classList.add("fs-progress");
  standIn([...kept, bar.element]);
}

// The race conditions the figures are counted under, and that they change
// only with the rule's first stage.
function fixedFilters(filters, payloadWords) {
  const line = el("p", "fs-filters");
  const labels = payloadWords.filter || {};
  const parts = [];
  for (const key of ["track", "distance", "course", "class"]) {
    const items = filters[key] || [];
    if (items.length) parts.push((labels[key] || key) + " " + items.join(pageWords("joiners").item));
  }
  if (!parts.length && labels.all) parts.push(labels.all);
  if (Array.isArray(filters.period)) {
    parts.push((payloadWords.period || "") + " " + filters.period.join(pageWords("joiners").range));
  }
  if (filters.other_text) parts.push(filters.other_text);
  line.textContent = parts.join(pageWords("joiners").gap);
  return payloadWords.fixed_filter_note ? [line, el("p", "fs-note fs-fixed", payloadWords.fixed_filter_note)] : [line];
}

function drawPayload(payload) {
  popup.payload = payload;
  guideStep("s2-fs-wait");
  popup.title.textContent = payload.title;
  const parts = [...fixedFilters(payload.filters, payload.words)];
  if (payload.notice) parts.push(el("p", "fs-line fs-notice", payload.notice));
  if (payload.form === "category") parts.push(...categoryForm(payload));
  else parts.push(...numericForm(payload));
  parts.push(othersLine(payload), basis(payload));
  const fresh = popup.fresh;
  popup.fresh = false;
  if (fill(parts) && !fresh) return;
  // Newly opened (or with the focused control gone): the first control.
  if (fresh || focusLost(popup.dialog)) {
    const first = popup.body.querySelector("input, select, button");
    if (first) first.focus();
  }
}

// The other filter conditions: what is applied, and the switch to apply
// them or not (the popup opens again with the choice).
function othersLine(payload) {
  const o = payload.others || {};
  const box = el("div", "fs-others");
  box.append(el("p", "fs-note", (payload.words.cond2_label || "") + pageWords("joiners").colon + (o.text || "")));
  if (o.can_apply) {
    const on = o.state === "applied";
    box.append(button("btn-secondary fs-others-toggle", payload.words.cond2_toggle[on ? "skip" : "apply"], "fs-others",
      () => open(popup.nid, { others: !on })));
  }
  return box;
}

function basis(payload) {
  const d = payload.disclosure || {};
  const box = el("details", "fs-basis");
  box.append(el("summary", "", d.population_label || ""));
  for (const line of [
    d.period ? d.period_label + " " + d.period : "",
    d.population,
    d.bet_types_label + " " + d.bet_types,
    d.sim_not_shown,
    d.disclaimer,
    d.pledge,
  ]) {
    if (line) box.append(el("p", "fs-note", line));
  }
  return box;
}

// A wide table scrolls sideways in a box of its own.
function scrolled(table) {
  const box = el("div", "fs-scroll");
  box.append(table);
  return box;
}

// The host's reference mark beside a text that counts fewer than 300 horses.
function referenceMark(words) {
  return el("span", "fs-ref-mark", words.reference);
}

// The place of a preview row's key: the texts of a preview column and the
// whole's average follow the preview rows.
function previewAt(payload, key) {
  return payload.preview.rows.findIndex((r) => r.key === key);
}

function averageText(payload, key) {
  return payload.average.texts[previewAt(payload, key)] || "";
}

// The legend of a graph: keys [class, text], then notes.
function legend(keys, notes) {
  const box = el("p", "fs-legend");
  for (const [cls, text] of keys) box.append(el("span", "fs-key " + cls), el("span", "fs-key-text", text));
  for (const note of notes) if (note) box.append(el("span", "fs-note", note));
  return box;
}

// The value graph of `values` (the bins or the categories): a bar of horses
// each, lit by `lit(k)` ([from, to] of its width, or null), the win rate and
// the stake-equal recovery as dots, that recovery's spread over the years as
// a line, the whole's average recovery in front.
function valueChart(payload, values, { lit, tick, tickEvery = 1, span = null }) {
  const w = payload.words;
  const avg = payload.average.rates.stake_equal;
  const gap = pageWords("joiners").gap;
  return binChart({
    bins: values.map((v, k) => ({
      n: v.n,
      tick: tick(v, k),
      className: "fs-bar" + (v.reference ? " ref" : ""),
      lit: lit(k),
      title: [v.label, w.count + " " + v.n_text, w.rate.win + " " + v.texts.win,
        w.rate.stake_equal + " " + v.texts.stake_equal, v.year_texts.stake_equal, v.reference ? w.reference : ""]
        .filter(Boolean).join(gap),
    })),
    litClass: "fs-lit",
    dots: [
      { rates: values.map((v) => v.rates.stake_equal), ranges: values.map((v) => v.years.stake_equal), r: 3.5,
        className: "fs-dot", rangeClass: "fs-years" },
      { rates: values.map((v) => v.rates.win), r: 3, className: "fs-dot win" },
    ],
    rateTop: Math.max(10000, ...values.map((v) => v.rates.stake_equal || 0), avg || 0),
    level: { rate: avg, className: "fs-avg", text: w.avg_label + " " + averageText(payload, "stake_equal"),
      textClass: "fs-avg-label" },
    span,
    countFormat: countText,
    tickEvery,
    className: "fs-bars",
    label: payload.title,
  });
}

function valueLegend(payload, referenceNote) {
  const w = payload.words;
  return legend([["bar", w.count], ["dot", w.rate.stake_equal], ["years", w.year_range_note], ["dot win", w.rate.win],
    ["avg", w.avg_label]], [referenceNote]);
}

// The figures of `values` (bins or categories) under the horses, the rates
// and the recoveries' spreads over the years, a row each headed by
// `head(value)` (a text or a control).
function figureTable(payload, values, head, className, options = {}) {
  const w = payload.words;
  const spread = (k) => ({ key: "years_" + k, label: w.rate[k] + pageWords("joiners").gap + pageWords("popup").years });
  const columns = [{ key: "label", label: "" }, { key: "n", label: w.count },
    ...RATES.map((k) => ({ key: k, label: w.rate[k] })), spread("stake_equal"), spread("payout_equal")];
  const rows = values.map((v) => {
    const row = { value: v, n: v.n_text, years_stake_equal: v.year_texts.stake_equal,
      years_payout_equal: v.year_texts.payout_equal };
    for (const k of RATES) row[k] = v.texts[k];
    return row;
  });
  return rowsTable(columns, rows, {
    className: "fs-table " + className,
    rowHead: "label",
    fill: (cell, row, key) => {
      if (key !== "label") {
        cell.className = "num";
        cell.textContent = row[key];
        return;
      }
      const h = head(row.value);
      cell.append(h);
      if (row.value.reference) cell.append(referenceMark(w));
    },
    decorate: (tr, row) => {
      if (row.value.reference) tr.classList.add("fs-ref");
      if (row.value.zero) tr.classList.add("fs-zero");
    },
    ...options,
  });
}

// --- the numeric form ------------------------------------------------------------------

function numericForm(payload) {
  popup.row = payload.row;
  popup.mode = payload.row.mode;
  const views = el("div", "fs-views");
  const viewNote = el("p", "fs-note fs-view-note");
  const chartBox = el("div", "fs-chart");
  const controls = el("div", "fs-controls");
  const preview = el("div", "fs-preview");
  const apply = el("div", "fs-apply");
  const table = el("details", "fs-table-details");
  popup.parts = { views, viewNote, chartBox, controls, preview, apply, table };
  drawViews();
  drawChart();
  drawControls();
  const notes = payload.words.note;
  if (payload.initial.note !== "none") popup.parts.note.textContent = notes[payload.initial.note] || "";
  drawPreview();
  drawApply();
  const out = [views, viewNote, chartBox, controls, preview, apply, table];
  if (payload.missing_text) out.splice(3, 0, el("p", "fs-note", payload.missing_text));
  return out;
}

// The graph shown: the threshold graph serves "at most" and "at least" only.
function shownView() {
  return popup.mode === "range" ? "value" : popup.view;
}

// The switch between the value graph and the threshold graph.
function drawViews() {
  const words = popup.payload.words;
  const box = popup.parts.views;
  box.setAttribute("role", "group");
  box.replaceChildren(...["value", "threshold"].map((view) =>
    button("btn-secondary btn-small fs-view", words.view[view], "fs-view:" + view, () => {
      popup.view = view;
      syncViews();
      drawChart();
    })));
  syncViews();
}

function syncViews() {
  const words = popup.payload.words;
  const ranged = popup.mode === "range";
  for (const node of popup.parts.views.querySelectorAll(".fs-view")) {
    const view = node.dataset.key.split(":")[1];
    node.setAttribute("aria-pressed", String(view === shownView()));
    if (view === "threshold") setEnabled(node, !ranged, ranged ? words.view_note : "");
  }
  popup.parts.viewNote.textContent = ranged ? words.view_note : "";
}

function drawChart() {
  const { chartBox, table } = popup.parts;
  const threshold = shownView() === "threshold";
  chartBox.dataset.view = shownView();
  chartBox.replaceChildren(...(threshold ? thresholdGraph() : valueGraph()));
  const words = popup.payload.words;
  const open = table.open;
  table.replaceChildren(el("summary", "", words.view[shownView()]), scrolled(threshold ? thresholdTable() : binTable()));
  table.open = open;
}

// The part of bin k that the span of the bounds covers ([from, to] of its
// width), or null: a bound inside a bin lights the part of it beyond the
// bound, as its ticks lie.
function litOf(span, k) {
  const from = Math.max(span[0] - k * PER_BIN, 0);
  const to = Math.min(span[1] - k * PER_BIN, PER_BIN);
  return to > from ? [from / PER_BIN, to / PER_BIN] : null;
}

function valueGraph() {
  const { payload, row } = popup;
  const svg = valueChart(payload, payload.bins, {
    lit: (k) => litOf(row.span, k),
    tick: (b, k) => payload.steps.ge[k],
    tickEvery: Math.ceil(payload.bins.length / 12),
    span: { from: row.span[0] / PER_BIN, to: row.span[1] / PER_BIN, className: "fs-span" },
  });
  return [svg, valueLegend(payload, payload.words.reference_note)];
}

// The state rows of the threshold graph: one a bin, what keeping at most
// its upper end ("le") or at least its lower end ("ge") leaves; and the one
// whose end is the bound (-1 for a bound inside a bin: the marker then
// stands between the ends).
function thresholdStates() {
  const { payload, row } = popup;
  const mode = popup.mode === "ge" ? "ge" : "le";
  const side = mode === "le" ? "hi_text" : "lo_text";
  const states = payload.states[mode];
  return { mode, states, current: states.findIndex((s) => s[side] === row[side]) };
}

function thresholdGraph() {
  const { payload, row } = popup;
  const w = payload.words;
  const { mode, states, current } = thresholdStates();
  const avg = payload.average.rates.stake_equal;
  const gap = pageWords("joiners").gap;
  const rates = (key) => states.map((s) => s.num[key]);
  const text = (s, key) => (s.preview[previewAt(payload, key)] || [""])[0];
  const svg = binChart({
    bins: states.map((s, k) => ({
      n: s.num.n,
      tick: payload.steps[mode][k],
      className: "fs-bar" + (s.reference ? " ref" : ""),
      lit: k === current ? [0, 1] : null,
      title: [s.heading, text(s, "remain"), w.rate.stake_equal + " " + text(s, "stake_equal"),
        w.rate.payout_equal + " " + text(s, "payout_equal"), s.reference ? w.reference : ""].filter(Boolean).join(gap),
    })),
    litClass: "fs-lit",
    dots: [
      { rates: rates("stake_equal"), r: 3.5, className: "fs-dot" },
      { rates: rates("payout_equal"), r: 3, className: "fs-dot payout" },
    ],
    rateTop: Math.max(10000, ...rates("stake_equal").map((r) => r || 0), ...rates("payout_equal").map((r) => r || 0),
      avg || 0),
    level: { rate: avg, className: "fs-avg", text: w.avg_label + " " + averageText(payload, "stake_equal"),
      textClass: "fs-avg-label" },
    marker: { at: (mode === "le" ? row.span[1] : row.span[0]) / PER_BIN, className: "fs-marker" },
    countFormat: countText,
    tickEvery: Math.ceil(states.length / 12),
    className: "fs-bars fs-threshold",
    label: w.view.threshold,
  });
  const keys = [["bar", w.remain], ["dot", w.rate.stake_equal], ["dot payout", w.rate.payout_equal],
    ["avg", w.avg_label]];
  return [svg, legend(keys, [w.reference_note])];
}

// The threshold graph's figures: a row a bin, its heading, then the
// preview's rows (horses kept, rates with their arrows); the row of the
// bounds marked.
function thresholdTable() {
  const { payload } = popup;
  const w = payload.words;
  const { states, current } = thresholdStates();
  const columns = [{ key: "head", label: payload.preview.cols[0] },
    ...payload.preview.rows.map((r, k) => ({ key: k, label: r.label }))];
  return rowsTable(columns, states.map((s, k) => ({ s, k })), {
    className: "fs-table fs-states",
    rowHead: "head",
    fill: (cell, { s }, key) => {
      if (key === "head") {
        cell.textContent = s.heading;
        if (s.reference) cell.append(referenceMark(w));
        return;
      }
      const [text, arrow] = s.preview[key] || ["", null];
      cell.className = "num";
      cell.textContent = text + (arrow ? " " + w.arrow[arrow] : "");
    },
    decorate: (tr, { s, k }) => {
      if (s.reference) tr.classList.add("fs-ref");
      if (k === current) {
        tr.classList.add("fs-current");
        tr.setAttribute("aria-current", "true");
      }
    },
  });
}

function binTable() {
  const { payload } = popup;
  return figureTable(payload, payload.bins, (b) => b.label, "fs-bins");
}

function binOf(starts, t) {
  let lo = 0;
  let hi = starts.length - 2;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (starts[mid] <= t) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

function tickToPos(starts, t) {
  const k = binOf(starts, t);
  const c = starts[k + 1] - starts[k];
  return k * PER_BIN + Math.ceil(((t - starts[k]) * PER_BIN) / c);
}

function posToTick(starts, p) {
  const k = Math.min(Math.floor(p / PER_BIN), starts.length - 2);
  const c = starts[k + 1] - starts[k];
  return starts[k] + Math.min(c - 1, Math.floor(((p - k * PER_BIN) * c) / PER_BIN));
}

function drawControls() {
  const { payload, row } = popup;
  const words = payload.words;
  const last = payload.ticks.n - 1;
  const box = popup.parts.controls;
  const modes = el("div", "fs-modes");
  modes.setAttribute("role", "radiogroup");
  for (const mode of ["le", "ge", "range"]) {
    const label = el("label", "fs-mode");
    const input = keyed(el("input"), "fs-mode:" + mode);
    input.type = "radio";
    input.name = "fs-mode";
    input.value = mode;
    input.checked = popup.mode === mode;
    input.addEventListener("change", () => {
      popup.mode = mode;
      const i = mode === "le" ? 0 : popup.row.i;
      const j = mode === "ge" ? last : popup.row.j;
      moveTo(mode, mode === "le" ? 0 : Math.min(i, j), mode === "ge" ? last : Math.max(i, j));
    });
    label.append(input, el("span", "", words.mode[mode]));
    modes.append(label);
  }
  const knobs = el("div", "fs-knobs");
  const knob = (side) => {
    const wrap = el("div", "fs-knob");
    const name = el("span", "field-label", side === "lo" ? words.lower : words.upper);
    const slider = keyed(el("input", "fs-slider"), "fs-slider:" + side);
    const starts = payload.ticks.starts;
    slider.type = "range";
    slider.min = "0";
    slider.max = String((starts.length - 1) * PER_BIN - 1);
    slider.value = String(tickToPos(starts, side === "lo" ? row.i : row.j));
    slider.setAttribute("aria-label", name.textContent);
    slider.dataset.side = side;
    slider.addEventListener("input", () => {
      const t = posToTick(starts, Number(slider.value));
      const r = popup.row;
      if (t === (side === "lo" ? r.i : r.j)) return;
      if (side === "lo") moveTo(popup.mode, Math.min(t, r.j), r.j);
      else moveTo(popup.mode, r.i, Math.max(t, r.i));
    });
    const nudge = (d) => {
      const r = popup.row;
      if (side === "lo") moveTo(popup.mode, Math.max(0, Math.min(r.i + d, r.j)), r.j);
      else moveTo(popup.mode, r.i, Math.min(last, Math.max(r.j + d, r.i)));
    };
    const step = (which, d) => {
      const node = button("btn-secondary fs-step", pageWords("popup")[which], "fs-" + which + ":" + side, () => nudge(d));
      node.dataset.side = side;
      node.dataset.step = which;
      node.setAttribute("aria-label", words[which]);
      return node;
    };
    const minus = step("minus", -1);
    const plus = step("plus", 1);
    // The arrow keys step one tick, as the buttons do.
    slider.addEventListener("keydown", (e) => {
      const d = { ArrowLeft: -1, ArrowDown: -1, ArrowRight: 1, ArrowUp: 1 }[e.key];
      if (!d) return;
      e.preventDefault();
      nudge(d);
    });
    const field = keyed(el("input", "text-input fs-field"), "fs-field:" + side);
    field.type = "text";
    field.value = side === "lo" ? row.lo_text : row.hi_text;
    field.setAttribute("aria-label", name.textContent + " " + words.field);
    field.dataset.side = side;
    field.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        typed(side, field.value);
      }
    });
    const unit = el("span", "fs-unit", payload.unit);
    wrap.append(name, minus, slider, plus, field, unit);
    return wrap;
  };
  if (popup.mode !== "le") knobs.append(knob("lo"));
  if (popup.mode !== "ge") knobs.append(knob("hi"));
  const note = el("p", "fs-note fs-snap");
  note.setAttribute("aria-live", "polite");
  box.replaceChildren(modes, knobs, note, el("p", "fs-note", words.hint));
  popup.parts.note = note;
  syncSteps();
}

// A new row from the host: everything it shows is drawn again, the
// controls only when the mode changed (else their values move).
function showRow(row, note) {
  const modeChanged = popup.row.mode !== row.mode;
  popup.row = row;
  popup.mode = row.mode;
  if (modeChanged) keepFocus(popup.parts.controls, drawControls);
  else syncKnobs();
  const notes = popup.payload.words.note;
  popup.parts.note.textContent = note && note !== "none" ? notes[note] || "" : "";
  syncViews();
  drawChart();
  drawPreview();
  keepFocus(popup.parts.apply, drawApply);
  guideStep("s2-fs-pick");
}

async function moveTo(mode, i, j) {
  const token = popup.token;
  const answer = await call("factor_stats_view", { nid: popup.nid, token, at: [mode, i, j] });
  if (!popup || popup.token !== token) return;
  if (!answer.ok) {
    reportAnswer(answer);
    return;
  }
  showRow(answer.row, null);
}

async function typed(side, text) {
  const r = popup.row;
  const which = popup.mode === "range" ? side : popup.mode;
  const args = { nid: popup.nid, token: popup.token, text, which, cur: side === "lo" ? r.i : r.j, other: null };
  if (popup.mode === "range") args.other = side === "lo" ? r.j : r.i;
  const token = popup.token;
  const answer = await call("factor_stats_view", args);
  if (!popup || popup.token !== token) return;
  if (!answer.ok) {
    reportAnswer(answer);
    return;
  }
  showRow(answer.row, answer.note);
}

function syncKnobs() {
  const r = popup.row;
  const starts = popup.payload.ticks.starts;
  for (const slider of popup.parts.controls.querySelectorAll(".fs-slider")) {
    slider.value = String(tickToPos(starts, slider.dataset.side === "lo" ? r.i : r.j));
  }
  for (const field of popup.parts.controls.querySelectorAll(".fs-field")) {
    field.value = field.dataset.side === "lo" ? r.lo_text : r.hi_text;
  }
  syncSteps();
}

// The step buttons that lead nowhere are off, as the row's flags say.
function syncSteps() {
  const r = popup.row;
  for (const node of popup.parts.controls.querySelectorAll(".fs-step")) {
    const flag = (r.mode === "range" ? node.dataset.side + "_" : "") + node.dataset.step + "_ok";
    setEnabled(node, r[flag] !== false, "");
    node.title = popup.payload.words[node.dataset.step];
  }
}

// The figures of the current condition beside the whole's average, row by
// row; `cond` [text, arrow] per row, all muted when it is the reference.
function previewTable(payload, head, cond, reference) {
  const [label, here, whole] = payload.preview.cols;
  const columns = [{ key: "label", label }, { key: "cond", label: here }, { key: "avg", label: whole }];
  const arrows = payload.words.arrow;
  const rows = payload.preview.rows.map((r, k) => {
    const [text, arrow] = cond[k] || ["", null];
    return { label: r.label, cond: text + (arrow ? " " + arrows[arrow] : ""), avg: payload.average.texts[k] || "" };
  });
  const table = rowsTable(columns, rows, {
    className: "fs-table fs-preview-table",
    caption: head,
    rowHead: "label",
    fill: (cell, row, key) => {
      cell.textContent = row[key];
      if (key !== "label") cell.className = "num" + (key === "cond" && reference ? " fs-ref" : "");
    },
  });
  if (reference && head) table.caption.append(referenceMark(payload.words));
  return table;
}

function drawPreview() {
  const { payload, row } = popup;
  popup.parts.preview.replaceChildren(
    previewTable(payload, row.preview_head, row.preview, row.reference),
    el("p", "fs-note", payload.words.arrow_note),
  );
}

function drawApply() {
  const { payload, row } = popup;
  const words = payload.words;
  const apply = button("btn-primary fs-apply-button", words.apply, "fs-apply", () =>
    writeBack({ op: "set_range", args: { nid: popup.nid, cmp: "between", lo: row.lo_text, hi: row.hi_text } }));
  const parts = [el("p", "fs-write", row.write), apply];
  if (popup.applied) parts.push(button("btn-secondary fs-undo", words.undo, "fs-undo", () => writeBack(popup.applied, true)));
  popup.parts.apply.replaceChildren(...parts);
}

// --- the category form ----------------------------------------------------------------

function categoryForm(payload) {
  const words = payload.words;
  const one = payload.cmp === "eq";
  const picked = new Set(payload.pick);
  // A category's row is headed by its choice.
  const choice = (c) => {
    const label = el("label", "fs-cat");
    const input = keyed(el("input"), "fs-cat:" + c.code);
    input.type = one ? "radio" : "checkbox";
    input.name = "fs-cat";
    input.value = c.code;
    input.checked = picked.has(c.code);
    input.addEventListener("change", () => {
      const codes = [...list.querySelectorAll("input:checked")].map((n) => n.value);
      open(popup.nid, { pick: codes, others: popup.others });
    });
    label.append(input, el("span", "", (payload.numbered ? c.no + ". " : "") + c.label));
    return label;
  };
  const chart = el("div", "fs-chart");
  chart.append(
    valueChart(payload, payload.cats, {
      lit: (k) => (picked.has(payload.cats[k].code) ? [0, 1] : null),
      tick: (c) => (payload.numbered ? String(c.no) : c.label),
    }),
    valueLegend(payload, words.cat.reference_note),
  );
  const list = figureTable(payload, payload.cats, choice, "fs-cats", {
    caption: one ? words.cat.pick_one_head : words.cat.pick_head,
  });
  const out = [el("p", "fs-note fs-view-note", words.cat.no_threshold), chart, scrolled(list)];
  if (one) out.push(el("p", "fs-note", words.cat.eq_one_only));
  if (payload.missing_text) out.push(el("p", "fs-note", payload.missing_text));
  out.push(previewTable(payload, payload.preview.head, payload.preview.cond, payload.preview.reference));
  const apply = el("div", "fs-apply");
  const press = button("btn-primary fs-apply-button", words.apply, "fs-apply", () => {
    if (!payload.apply) return;
    writeBack({ op: "set_text", args: { nid: popup.nid, field: payload.apply.field, text: payload.apply.text } });
  });
  setEnabled(press, payload.can_apply, "");
  apply.append(el("p", "fs-write", payload.write), press);
  if (popup.applied && payload.undo && payload.undo.field) {
    apply.append(button("btn-secondary fs-undo", words.undo, "fs-undo", () => writeBack(popup.applied, true)));
  }
  out.push(apply);
  return out;
}

// Writes bounds or categories into the condition row through the session.
async function writeBack(edit, undoing = false) {
  const payload = popup.payload;
  const before =
    payload.form === "category"
      ? { op: "set_text", args: { nid: popup.nid, field: payload.undo.field, text: payload.undo.text } }
      : { op: "set_range", args: { nid: popup.nid, cmp: "between", lo: payload.row.lo_text, hi: payload.row.hi_text } };
  const answer = await popup.write(edit.op, edit.args);
  if (!answer.ok) {
    reportAnswer(answer);
    return;
  }
  popup.applied = undoing ? null : popup.applied || before;
  status(undoing ? "" : payload.words.applied, true);
  if (!undoing) guideStep("s2-fs-apply");
  if (payload.form === "category") drawPayload(payload);
  else keepFocus(popup.parts.apply, drawApply);
  // Undone, the undo button is gone: the focus goes to apply.
  if (focusLost(popup.dialog)) popup.body.querySelector(".fs-apply-button").focus();
}

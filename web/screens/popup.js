// The per-value statistics popup of the rule editor: how the horses of the
// races that pass the race conditions fared by value of one filter
// condition's column. Opened on a condition row (open(nid)); the host
// answers at once with a one-line form (computing or unavailable) and sends
// the numbers later as factor events with the popup's token. The numeric
// form draws a bar per value band (horses, with hit and recovery rates as
// dots) under a slider over the column's ticks; the category form lists the
// categories to pick. Applying writes the bounds back into the condition
// row through the session's edit operations. Every text is the host's.

import { call } from "../lib/bridge.js";
import { binChart } from "../lib/chart.js";
import { progressBar } from "../lib/progress.js";
import { rowsTable } from "../lib/table.js";
import { el, guideStep, reportAnswer, status, uniqueId } from "../lib/view.js";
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
// again from inside, the popup keeps the writer it was opened with.
export async function open(nid, { pick = null, others = null, write = null } = {}) {
  const token = nextToken++;
  if (!popup) build();
  // Opened again from inside (a pick, the other conditions): the figures
  // stand until the new ones arrive.
  const reopening = popup.dialog.open && popup.nid === nid;
  const writer = write || (reopening ? popup.write : sessionWrite);
  Object.assign(popup, { nid, token, others, write: writer, payload: null, row: null, applied: null });
  if (!popup.dialog.open) popup.dialog.showModal();
  if (!reopening) drawLine("", "");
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
  const shut = el("button", "btn btn-secondary fs-close", pageWords("popup").close);
  shut.type = "button";
  shut.addEventListener("click", () => dialog.close());
  const head = el("div", "fs-head");
  head.append(title, shut);
  const body = el("div", "fs-body");
  dialog.append(head, body);
  dialog.addEventListener("close", () => {
    if (popup) popup.token = 0; // later events of this opening are not shown
    guideStep("s2-fs-close");
  });
  document.body.append(dialog);
  popup = { dialog, title, body };
}

function drawHead(payload, text, cls) {
  popup.title.textContent = payload.title || "";
  const parts = [filtersLine(payload.filters || {}, payload.words || {})];
  if (text) parts.push(el("p", "fs-line " + cls, text));
  popup.body.replaceChildren(...parts);
}

function drawLine(text, cls) {
  const kept = popup.body.querySelector(".fs-filters");
  popup.body.replaceChildren(...(kept ? [kept] : []), el("p", "fs-line " + cls, text));
}

function drawProgress(event) {
  if (popup.payload) return; // the numbers stand: a later pass keeps them
  if (popup.body.querySelector(".fs-bars,.fs-cats") && event.type === "factor_preparing") return;
  const kept = popup.body.querySelector(".fs-filters");
  const bar = progressBar(
    event.type === "factor_applying"
      ? { onCancel: () => call("factor_stats_view", { nid: popup.nid, token: popup.token, cancel: true }), cancelLabel: event.cancel }
      : {},
  );
  const lines = Array.isArray(event.text) ? event.text : [event.text || ""];
  bar.update({ done: event.done, total: event.total, phase: lines.join(pageWords("joiners").gap) });
  bar.element.classList.add("fs-progress");
  popup.body.replaceChildren(...(kept ? [kept] : []), bar.element);
}

function filtersLine(filters, payloadWords) {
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
  return line;
}

function drawPayload(payload) {
  popup.payload = payload;
  guideStep("s2-fs-wait");
  popup.title.textContent = payload.title;
  const parts = [filtersLine(payload.filters, payload.words)];
  if (payload.notice) parts.push(el("p", "fs-line fs-notice", payload.notice));
  if (payload.form === "category") parts.push(...categoryForm(payload));
  else parts.push(...numericForm(payload));
  parts.push(othersLine(payload), basis(payload));
  popup.body.replaceChildren(...parts);
  const first = popup.body.querySelector("input, select, button");
  if (first) first.focus();
}

// The other filter conditions: what is applied, and the switch to apply
// them or not (the popup opens again with the choice).
function othersLine(payload) {
  const o = payload.others || {};
  const box = el("div", "fs-others");
  box.append(el("p", "fs-note", (payload.words.cond2_label || "") + pageWords("joiners").colon + (o.text || "")));
  if (o.can_apply) {
    const on = o.state === "applied";
    const toggle = el("button", "btn btn-secondary fs-others-toggle", payload.words.cond2_toggle[on ? "skip" : "apply"]);
    toggle.type = "button";
    toggle.addEventListener("click", () => open(popup.nid, { others: !on }));
    box.append(toggle);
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

// --- the numeric form ------------------------------------------------------------------

function numericForm(payload) {
  popup.row = payload.row;
  popup.mode = payload.row.mode;
  const chartBox = el("div", "fs-chart");
  const controls = el("div", "fs-controls");
  const preview = el("div", "fs-preview");
  const apply = el("div", "fs-apply");
  popup.parts = { chartBox, controls, preview, apply };
  drawChart();
  drawControls();
  drawPreview();
  drawApply();
  const out = [chartBox, controls, preview, apply, binTable(payload)];
  if (payload.missing_text) out.splice(1, 0, el("p", "fs-note", payload.missing_text));
  return out;
}

// One bar per bin, its height the horses; over it the win rate and the
// stake-equal recovery as dots against the whole's average; the bins the
// current bounds keep are shaded.
function drawChart() {
  const { payload, row } = popup;
  const bins = payload.bins;
  const w = payload.words;
  const avg = payload.average.rates.stake_equal;
  const svg = binChart({
    bins: bins.map((b, k) => {
      const on = k >= row.shade[0] && k <= row.shade[1];
      return {
        n: b.n,
        tick: payload.steps.ge[k],
        className: "fs-bar" + (on ? " on" : "") + (b.reference ? " ref" : ""),
        title: [b.label, w.count + " " + b.n_text, w.rate.win + " " + b.texts.win,
          w.rate.stake_equal + " " + b.texts.stake_equal].join(pageWords("joiners").gap),
      };
    }),
    dots: [
      { rates: bins.map((b) => b.rates.stake_equal), r: 3.5, className: "fs-dot" },
      { rates: bins.map((b) => b.rates.win), r: 3, className: "fs-dot win" },
    ],
    rateTop: Math.max(10000, ...bins.map((b) => b.rates.stake_equal || 0), avg || 0),
    level: { rate: avg, className: "fs-avg" },
    span: { from: row.span[0] / PER_BIN, to: row.span[1] / PER_BIN, className: "fs-span" },
    tickEvery: Math.ceil(bins.length / 12),
    className: "fs-bars",
    label: payload.title,
  });
  const legend = el("p", "fs-legend");
  const sw = (cls, text) => {
    const s = el("span", "fs-key " + cls);
    legend.append(s, el("span", "", text + pageWords("joiners").gap));
  };
  sw("bar", payload.words.count);
  sw("dot", payload.words.rate.stake_equal);
  sw("dot win", payload.words.rate.win);
  sw("avg", payload.words.avg_label);
  legend.append(el("span", "fs-note", payload.words.reference_note));
  popup.parts.chartBox.replaceChildren(svg, legend);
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
    const input = el("input");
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
    const slider = el("input", "fs-slider");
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
    const minus = el("button", "btn btn-secondary fs-step", pageWords("popup").minus);
    minus.type = "button";
    minus.title = words.minus;
    minus.setAttribute("aria-label", words.minus);
    const plus = el("button", "btn btn-secondary fs-step", pageWords("popup").plus);
    plus.type = "button";
    plus.title = words.plus;
    plus.setAttribute("aria-label", words.plus);
    const nudge = (d) => {
      const r = popup.row;
      if (side === "lo") moveTo(popup.mode, Math.max(0, Math.min(r.i + d, r.j)), r.j);
      else moveTo(popup.mode, r.i, Math.min(last, Math.max(r.j + d, r.i)));
    };
    minus.addEventListener("click", () => nudge(-1));
    plus.addEventListener("click", () => nudge(1));
    // The arrow keys step one tick, as the buttons do.
    slider.addEventListener("keydown", (e) => {
      const d = { ArrowLeft: -1, ArrowDown: -1, ArrowRight: 1, ArrowUp: 1 }[e.key];
      if (!d) return;
      e.preventDefault();
      nudge(d);
    });
    const field = el("input", "text-input fs-field");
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
}

async function moveTo(mode, i, j) {
  const token = popup.token;
  const answer = await call("factor_stats_view", { nid: popup.nid, token, at: [mode, i, j] });
  if (!popup || popup.token !== token) return;
  if (!answer.ok) {
    reportAnswer(answer);
    return;
  }
  const modeChanged = popup.row.mode !== answer.row.mode;
  popup.row = answer.row;
  popup.mode = answer.row.mode;
  if (modeChanged) drawControls();
  else syncKnobs();
  drawChart();
  drawPreview();
  drawApply();
  guideStep("s2-fs-pick");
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
  popup.row = answer.row;
  syncKnobs();
  const notes = popup.payload.words.note;
  popup.parts.note.textContent = answer.note !== "none" ? notes[answer.note] || "" : "";
  drawChart();
  drawPreview();
  drawApply();
  guideStep("s2-fs-pick");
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
  return rowsTable(columns, rows, {
    className: "fs-table fs-preview-table",
    caption: head,
    rowHead: "label",
    fill: (cell, row, key) => {
      cell.textContent = row[key];
      if (key !== "label") cell.className = "num" + (key === "cond" && reference ? " fs-ref" : "");
    },
  });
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
  const apply = el("button", "btn btn-primary fs-apply-button", words.apply);
  apply.type = "button";
  apply.addEventListener("click", () =>
    writeBack({ op: "set_range", args: { nid: popup.nid, cmp: "between", lo: row.lo_text, hi: row.hi_text } }),
  );
  const parts = [el("p", "fs-write", row.write), apply];
  if (popup.applied) {
    const undo = el("button", "btn btn-secondary fs-undo", words.undo);
    undo.type = "button";
    undo.addEventListener("click", () => writeBack(popup.applied, true));
    parts.push(undo);
  }
  popup.parts.apply.replaceChildren(...parts);
}

// A value's figures as its row (`label` what heads it).
function figureRow(value, label, className) {
  const row = { label, n: value.n_text, className };
  for (const k of RATES) row[k] = value.texts[k];
  return row;
}

// The figures of `rows` (figureRow) under the horses and the rates, a
// table of class `className`.
function figureTable(words, rows, className, options = {}) {
  const columns = [{ key: "label", label: "" }, { key: "n", label: words.count },
    ...RATES.map((k) => ({ key: k, label: words.rate[k] }))];
  return rowsTable(columns, rows, {
    className: "fs-table " + className,
    rowHead: "label",
    cellClass: (key) => (key === "label" ? "" : "num"),
    decorate: (tr, row) => {
      if (row.className) tr.className = row.className;
    },
    ...options,
  });
}

function binTable(payload) {
  const words = payload.words;
  const rows = payload.bins.map((b) => figureRow(b, b.label, b.reference ? "fs-ref" : ""));
  const box = el("details", "fs-bin-details");
  box.append(el("summary", "", words.view.value), figureTable(words, rows, "fs-bins"));
  return box;
}

// --- the category form ----------------------------------------------------------------

function categoryForm(payload) {
  const words = payload.words;
  const one = payload.cmp === "eq";
  const picked = new Set(payload.pick);
  // A category's row is headed by its choice.
  const choice = (c) => {
    const label = el("label", "fs-cat");
    const input = el("input");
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
  const rows = payload.cats.map((c) =>
    figureRow(c, choice(c), (c.reference ? "fs-ref" : "") + (c.zero ? " fs-zero" : "")));
  const list = figureTable(words, rows, "fs-cats", {
    caption: one ? words.cat.pick_one_head : words.cat.pick_head,
  });
  const out = [list];
  if (one) out.push(el("p", "fs-note", words.cat.eq_one_only));
  if (payload.missing_text) out.push(el("p", "fs-note", payload.missing_text));
  out.push(previewTable(payload, payload.preview.head, payload.preview.cond, payload.preview.reference));
  const apply = el("div", "fs-apply");
  const button = el("button", "btn btn-primary fs-apply-button", words.apply);
  button.type = "button";
  if (!payload.can_apply) button.setAttribute("aria-disabled", "true");
  button.addEventListener("click", () => {
    if (!payload.can_apply || !payload.apply) return;
    writeBack({ op: "set_text", args: { nid: popup.nid, field: payload.apply.field, text: payload.apply.text } });
  });
  apply.append(el("p", "fs-write", payload.write), button);
  if (popup.applied && payload.undo && payload.undo.field) {
    const undo = el("button", "btn btn-secondary fs-undo", words.undo);
    undo.type = "button";
    undo.addEventListener("click", () => writeBack(popup.applied, true));
    apply.append(undo);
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
  status(undoing ? "" : payload.words.applied);
  if (!undoing) guideStep("s2-fs-apply");
  if (payload.form === "category") drawPayload(payload);
  else drawApply();
}

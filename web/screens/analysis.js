// The analysis tab of the results screen: the axis cards of the payload's
// layout, each a table of its cells with a bar of the cell's recovery (its
// return over its stake, against the 100 % line); the cross table of two
// axes as a heat map with its counts; the population composition as rings
// in the payload's three slots (one card, a card its check box splits by
// the going, a drop-down between two cards).
// A cell's races narrow the detail tab (`onDrill`). While masked no bar or
// colour is drawn: a rate is masked, and a bar would show it.

import { call } from "../lib/bridge.js";
import { heatClass, ring, svgEl } from "../lib/chart.js";
import { rowsTable } from "../lib/table.js";
import { countText, el, options, yen } from "../lib/view.js";
import { words } from "../lib/words.js";

// A cell's recovery as a share of 10000, from its raw amounts; null while
// masked or without a stake.
function recoveryShare(cell, payload) {
  if (payload.mask || !cell.sum_stake || cell.sum_return === null || cell.sum_return === undefined) return null;
  return (cell.sum_return * 10000) / cell.sum_stake;
}

// A bar of `share` (10000 = 100 %) on a scale to `top`, with the 100 % line;
// drawn as SVG, whose lengths are presentation attributes.
function bar(share, top) {
  const track = el("div", "rate-bar");
  if (share === null) return track;
  const svg = svgEl("svg", { viewBox: "0 0 100 10", preserveAspectRatio: "none" }, "rate-svg");
  const even = (10000 / top) * 100;
  svg.append(
    svgEl("rect", { x: 0, y: 1, height: 8, width: Math.min(100, (share / top) * 100) },
      share >= 10000 ? "rate-up" : "rate-down"),
    svgEl("line", { x1: even, x2: even, y1: 0, y2: 10 }, "rate-line"),
  );
  track.append(svg);
  return track;
}

function cellTable(payload, cells, onDrill, drillTitle) {
  const amounts = ["sum_stake", "sum_return"];
  const numeric = ["n_races", "n_bets", "n_hit", "sum_stake", "sum_return", "recovery"];
  const shares = cells.map((c) => recoveryShare(c, payload));
  const top = Math.max(20000, ...shares.filter((s) => s !== null));
  // The bar's column after the payload's (a key no payload column has).
  const BAR = Symbol("bar");
  const columns = [...payload.columns, { key: BAR, label: "" }];
  const scroll = el("div", "table-scroll");
  scroll.append(rowsTable(columns, cells, {
    className: "table axis-table",
    cellClass: (key) => (key === BAR ? "bar-col" : numeric.includes(key) ? "num" : ""),
    decorate: (tr, cell) => {
      tr.dataset.cell = cell.key;
    },
    fill: (td, cell, key) => {
      if (key === BAR) {
        td.append(bar(recoveryShare(cell, payload), top));
        return;
      }
      let text = cell[key];
      if (amounts.includes(key)) text = yen(text, payload);
      else if (typeof text === "number") text = countText(text);
      if (key === "label" && cell.race_ids && cell.race_ids.length) {
        const open = el("button", "link", String(text ?? ""));
        open.type = "button";
        open.addEventListener("click", () => onDrill(cell.race_ids, drillTitle + words("joiners").colon + cell.label));
        td.append(open);
      } else {
        td.textContent = String(text ?? "");
      }
    },
  }));
  return scroll;
}

async function axisCard(key, onDrill) {
  const node = el("section", "axis-card");
  node.dataset.axis = key;
  const answer = await call("results_axes", { axis: key });
  if (!answer.ok) {
    node.append(el("p", "note warn", answer.message || answer.detail || ""));
    return node;
  }
  const axis = answer.axis;
  node.append(el("h3", "block-title", axis.label));
  if (!axis.available) {
    node.append(el("p", "note", axis.unavailable_text || axis.reason_text || ""));
    return node;
  }
  node.append(cellTable(axis, axis.cells, onDrill, axis.label_short));
  return node;
}

// The cross table: a row per value of the vertical axis, a column per value
// of the horizontal one, each cell coloured by its recovery.
function crossTable(cross, onDrill) {
  const byKey = new Map(cross.cells.map((c) => [c.v_key + "|" + c.h_key, c]));
  // The column of the row labels under the corner (a key no axis value has).
  const HEAD = Symbol("head");
  const columns = [{ key: HEAD, label: cross.v_title + words("joiners").corner + cross.h_title },
    ...cross.col_keys.map((key, i) => ({ key, label: cross.col_labels[i] }))];
  const rows = cross.row_keys.map((vKey, r) => ({ vKey, [HEAD]: cross.row_labels[r] }));
  const table = rowsTable(columns, rows, {
    className: "table heat-table",
    cellClass: (key) => (key === HEAD ? "" : "num"),
    rowHead: HEAD,
    fill: (td, row, hKey) => {
      if (hKey === HEAD) {
        td.textContent = row[HEAD];
        return;
      }
      const cell = byKey.get(row.vKey + "|" + hKey);
      const share = cell ? recoveryShare(cell, cross) : null;
      td.className = "num heat-cell " + (share === null ? "heat heat-none" : heatClass(share, 10000, 10000));
      td.dataset.cell = row.vKey + "|" + hKey;
      if (cell) {
        const open = el("button", "heat-open");
        open.type = "button";
        open.append(el("span", "heat-rate", cell.recovery), el("span", "heat-count", countText(cell.n_bets)));
        open.addEventListener("click", () => onDrill(cell.race_ids, cross.label_short + words("joiners").colon + cell.label));
        td.append(open);
      }
    },
  });
  table.id = "cross-table";
  const scroll = el("div", "table-scroll");
  scroll.append(table);
  return scroll;
}

function axisSelect(id, title, choices, value) {
  const wrap = el("label", "cross-pick", title + " ");
  const select = el("select", "select");
  select.id = id;
  select.append(...options(choices, (o) => o.value === value));
  wrap.append(select);
  return { wrap, select };
}

async function crossSection(frame, onDrill) {
  const node = el("section", "block cross");
  node.id = "cross";
  const picks = el("div", "cross-picks");
  const v = axisSelect("cross-v", frame.v_title, frame.options_v, frame.v);
  const h = axisSelect("cross-h", frame.h_title, frame.options_h, frame.h);
  picks.append(v.wrap, h.wrap);
  const body = el("div", "cross-body");
  node.append(picks, body);
  const draw = async () => {
    const answer = await call("results_axes_cross", { v_axis: v.select.value, h_axis: h.select.value });
    if (!answer.ok) {
      body.replaceChildren(el("p", "note warn", answer.message || answer.detail || ""));
      return;
    }
    const cross = answer.cross;
    const parts = [el("h3", "block-title", cross.label)];
    if (!cross.available) parts.push(el("p", "note", cross.unavailable_text || cross.reason_text || ""));
    else parts.push(crossTable(cross, onDrill));
    if (cross.count_note) parts.push(el("p", "note", cross.count_note));
    body.replaceChildren(...parts);
  };
  v.select.addEventListener("change", draw);
  h.select.addEventListener("change", draw);
  await draw();
  return node;
}

// A ring segment's colour class: the neutral one for a muted bucket, the
// track's hue (shaded by the going's step) where the bucket carries one,
// else a category colour by place.
function bucketClass(bucket, i) {
  if (bucket.mute) return "mute";
  if (bucket.hue) return "hue-" + bucket.hue + (bucket.step ? " step-" + bucket.step : "");
  return "cat-" + ((i % 8) + 1);
}

// The body of one composition card: the ring with its total, the legend,
// the basis line and the numbers behind it; an unavailable card its reason
// and basis.
function cardBody(card) {
  if (!card.available) return [el("p", "note", card.reason_text || ""), el("p", "note", card.basis_text)];
  const segments = card.buckets.map((b, i) => ({ share_bp: b.share_bp, title: b.legend_text, className: bucketClass(b, i) }));
  const legend = el("ul", "legend");
  card.buckets.forEach((b, i) => {
    const item = el("li", "", b.legend_text);
    item.prepend(el("span", "swatch " + bucketClass(b, i)));
    legend.append(item);
  });
  const numbers = el("details", "ring-numbers");
  numbers.append(el("summary", "", card.details_label));
  const rows = card.details_rows.map((row) => Object.fromEntries(card.details_columns.map((c, i) => [c.key, row[i]])));
  numbers.append(rowsTable(card.details_columns, rows, {
    className: "table ring-table", cellClass: (key) => (key === "label" ? "" : "num"),
  }));
  return [ring({ segments, centre: card.total_text, label: card.label, size: 140 }), legend,
    el("p", "note", card.basis_text), numbers];
}

// One slot of the layout: a card, a card with the check box that splits it
// by a second axis (its title stays), or the drop-down between cards.
function compositionSlot(slot, cards) {
  const box = el("figure", "ring-card");
  box.dataset.slot = slot.kind;
  const caption = el("figcaption", "ring-head");
  const body = el("div", "ring-body");
  const show = (key) => {
    const card = cards.get(key);
    box.dataset.axis = key;
    body.replaceChildren(...cardBody(card));
  };
  if (slot.kind === "split") {
    caption.append(el("span", "ring-title", cards.get(slot.axis).label));
    const toggle = el("label", "ring-toggle");
    const check = el("input");
    check.type = "checkbox";
    check.id = "composition-split";
    check.checked = slot.default_on;
    toggle.append(check, document.createTextNode(slot.toggle_label));
    check.addEventListener("change", () => show(check.checked ? slot.split_axis : slot.axis));
    caption.append(toggle);
    show(slot.default_on ? slot.split_axis : slot.axis);
  } else if (slot.kind === "switch") {
    const select = el("select", "select ring-switch");
    select.id = "composition-switch";
    select.append(...options(slot.options, (o) => o.value === slot.default));
    select.addEventListener("change", () => show(select.value));
    caption.append(select);
    show(slot.default);
  } else {
    caption.append(el("span", "ring-title", cards.get(slot.axis).label));
    show(slot.axis);
  }
  box.append(caption, body);
  return box;
}

function composition(population) {
  const node = el("section", "block composition");
  node.id = "composition";
  node.append(el("h2", "block-title", population.heading), el("p", "note", population.note));
  if (population.warmup_note) node.append(el("p", "note", population.warmup_note));
  const cards = new Map(population.cards.map((card) => [card.key, card]));
  const rings = el("div", "rings");
  rings.append(...population.layout.slots.map((slot) => compositionSlot(slot, cards)));
  node.append(rings);
  return node;
}

// Draws the tab into `box` from the results payload.
export async function drawAnalysis(box, results, onDrill) {
  const axes = results.axes;
  const head = el("div", "analysis-head");
  head.append(el("p", "note warn", axes.warning));
  const grid = el("div", "axis-grid");
  grid.id = "axis-cards";
  const keys = axes.layout.rows.flatMap((row) => row.cards);
  const cards = await Promise.all(keys.map((key) => axisCard(key, onDrill)));
  grid.append(...cards);
  const cross = await crossSection(axes.cross, onDrill);
  box.replaceChildren(head, grid, cross, composition(results.population), el("p", "note disclaimer", axes.disclaimer));
}


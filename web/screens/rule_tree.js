// A condition tree of the rule editor (the race conditions or the horse
// filter) drawn from its snapshot section: the groups and rows in display
// order, each row with its column chooser, comparison, value fields and,
// where the row may have one, its transform; the issues beside each node.
// Every change is one edit operation through `edit(op, args, key)`.
//
// A horse-filter row that may open the per-value statistics carries a
// button of class "factor-open" (data-nid); pressing it sends the event
// "trv:factor-open" {nid} on the document, for the statistics popup.

import { issueList } from "../lib/field.js";
import { el } from "../lib/view.js";
import { checkbox, keyed, select, smallButton, textInput } from "./edit_fields.js";

// The transforms by the choice value the host's transform words are keyed by.
const TRANSFORMS = {
  "": null,
  "rank:desc": { kind: "rank", order: "desc" },
  "rank:asc": { kind: "rank", order: "asc" },
  zscore: { kind: "zscore" },
};

// The transform choices in the host's words (edit_words: transforms).
export function transformChoices(words) {
  return words.transforms.filter((t) => t.name in TRANSFORMS).map((t) => ({ value: t.name, label: t.label }));
}

export function transformValue(transform) {
  if (!transform) return "";
  return transform.kind === "rank" ? "rank:" + transform.order : transform.kind;
}

export function transformOf(value) {
  return TRANSFORMS[value] ?? null;
}

// The condition rows drawn last for each tree, by nid with the node they
// show, kept while the column list stays the same: an edit builds again only
// the rows whose node it changed (a column chooser holds the whole list).
const drawnRows = { race_cond: null, filter: null };

// The next draw of `element`'s tree builds every row anew (a refused edit
// puts back what the person typed).
export function forgetRows(element) {
  drawnRows[element] = null;
}

// Draws `section` (a tree section of the snapshot) for `element`
// ("race_cond" or "filter") into a new element, in the host's `words`.
export function drawTree(section, element, edit, words) {
  const WORDS = words.tree;
  const columnsKey = JSON.stringify(section.columns);
  const before = drawnRows[element] && drawnRows[element].columns === columnsKey ? drawnRows[element].rows : null;
  const rows = new Map();
  const stage = element === "race_cond" ? "race" : "filter";
  const withElement = (args) => ({ ...args, element });
  const box = el("div", "tree");
  box.dataset.element = element;
  const containers = new Map();
  const root = el("div", "tree-items tree-root");
  containers.set(rootId(section), root);

  const columns = section.columns.map((c) => ({ value: c.name, label: c.label }));
  for (const node of section.nodes) {
    const parent = containers.get(node.parent) || root;
    if (node.kind === "group") {
      const group = el("div", "tree-group");
      group.dataset.nid = node.nid;
      const head = el("div", "group-head");
      head.append(
        el("span", "group-op", node.op === "or" ? WORDS.group_or : WORDS.group_and),
        el("span", "grow"),
        smallButton(node.nid + ":add", WORDS.add_in_group, "", () =>
          edit("add_condition", withElement({ parent_id: node.nid }), node.nid + ":add")),
        smallButton(node.nid + ":ungroup", WORDS.ungroup, "", () =>
          edit("ungroup", withElement({ nid: node.nid }), node.nid + ":ungroup")),
        ...moveButtons(WORDS, node.nid, (delta) =>
          edit("move", withElement({ nid: node.nid, delta }), node.nid + ":move")),
        smallButton(node.nid + ":remove", WORDS.remove, WORDS.remove_title, () =>
          edit("remove", withElement({ nid: node.nid }), node.nid + ":remove"), "btn-danger"),
      );
      const items = el("div", "tree-items");
      containers.set(node.nid, items);
      group.append(head);
      const list = issueList(node.issues);
      if (list) group.append(list);
      group.append(items);
      parent.append(group);
      continue;
    }
    const key = JSON.stringify(node);
    const kept = before && before.get(node.nid);
    const row = kept && kept.key === key ? kept.row : condRow(node, columns, withElement, edit, words);
    rows.set(node.nid, { key, row });
    parent.append(row);
  }
  drawnRows[element] = { columns: columnsKey, rows };

  const actions = el("div", "stage-actions");
  actions.append(smallButton(stage + ":add", WORDS.add_cond, "", () =>
    edit("add_condition", withElement({ parent_id: null }), stage + ":add")));
  if (element === "filter") {
    actions.append(smallButton(stage + ":group", WORDS.add_group, "", () =>
      edit("add_group", withElement({ parent_id: null }), stage + ":group")));
  }
  const summary = el("p", "tree-summary" + (section.summary.badge ? " bad" : ""));
  summary.append(el("span", "count-label", section.summary.count_label), el("span", "summary-line", section.summary.line));
  box.append(summary, root, actions);
  return box;
}

// The root's id: the parent of the top-level nodes ("g1" in a new tree).
function rootId(section) {
  const top = section.nodes.find((n) => n.depth === 2);
  return top ? top.parent : "g1";
}

function moveButtons(WORDS, nid, move) {
  return [
    smallButton(nid + ":up", WORDS.up, WORDS.up_title, () => move(-1)),
    smallButton(nid + ":down", WORDS.down, WORDS.down_title, () => move(1)),
  ];
}

function condRow(node, columns, withElement, edit, words) {
  const WORDS = words.tree;
  const nid = node.nid;
  const row = el("div", "cond-row");
  row.dataset.nid = nid;
  const line = el("div", "cond-line");
  const known = columns.some((c) => c.value === node.col);
  const columnOptions = known ? columns : [{ value: node.col, label: node.col_label }, ...columns];
  line.append(select(nid + ":col", columnOptions, node.col, (col) =>
    edit("set_column", withElement({ nid, col }), nid + ":col"), { label: WORDS.column, className: "col-pick" }));
  line.append(select(nid + ":cmp", node.cmp_choices.map((c) => ({ value: c.name, label: c.label })), node.cmp,
    (cmp) => edit("set_cmp", withElement({ nid, cmp }), nid + ":cmp"), { label: WORDS.cmp, className: "cmp-pick" }));
  line.append(valueFields(node, withElement, edit, WORDS));
  if (node.transform_ok) {
    line.append(select(nid + ":transform", transformChoices(words), transformValue(node.transform), (value) =>
      edit("set_transform", withElement({ nid, transform: transformOf(value) }), nid + ":transform"),
    { label: WORDS.transform, className: "transform-pick" }));
  }
  const tools = el("span", "row-tools");
  if (node.factor_ok) {
    const open = keyed(el("button", "btn btn-small factor-open", node.factor_label), nid + ":factor");
    open.type = "button";
    open.dataset.nid = nid;
    open.addEventListener("click", () =>
      document.dispatchEvent(new CustomEvent("trv:factor-open", { detail: { nid } })));
    tools.append(open);
  }
  tools.append(
    ...moveButtons(WORDS, nid, (delta) => edit("move", withElement({ nid, delta }), nid + ":move")),
    smallButton(nid + ":remove", WORDS.remove, WORDS.remove_title, () =>
      edit("remove", withElement({ nid }), nid + ":remove"), "btn-danger"),
  );
  line.append(tools);
  row.append(line);
  if (node.zscore_note) row.append(el("p", "note", node.zscore_note));
  const list = issueList(node.issues);
  if (list) row.append(list);
  return row;
}

// The value fields of the row's comparison: a range, one value (a chooser
// when the column suggests codes) or a list of values (check boxes of the
// suggested codes, else a text).
function valueFields(node, withElement, edit, WORDS) {
  const nid = node.nid;
  const box = el("span", "cond-values");
  const unit = node.unit_hint || node.unit;
  const text = (field, label) => textInput(nid + ":" + field, node.texts[field], (value) =>
    edit("set_text", withElement({ nid, field, text: value }), nid + ":" + field),
  { label, className: "value-input" + (node.col_type === "date" ? " date-input" : "") });
  const suggested = node.suggest.map((code, i) => ({ value: code, label: node.suggest_labels[i] ?? code }));
  if (node.cmp === "between") {
    box.append(text("lo", WORDS.lo), el("span", "period-dash", WORDS.range_dash), text("hi", WORDS.hi));
  } else if (node.cmp === "eq" && suggested.length) {
    box.append(select(nid + ":value", [{ value: "", label: WORDS.choose, disabled: true }, ...suggested],
      node.texts.value, (value) => edit("set_text", withElement({ nid, field: "value", text: value }), nid + ":value"),
      { label: WORDS.value, className: "value-pick" }));
  } else if (node.cmp === "in" && suggested.length) {
    // Typed values part at commas (ASCII, ideographic U+3001, full-width U+FF0C) and blanks.
    const chosen = new Set(node.texts.values.split(/[,\u3001\uff0c\s]+/).filter(Boolean));
    const group = el("span", "value-checks");
    group.setAttribute("role", "group");
    group.setAttribute("aria-label", WORDS.values);
    for (const option of suggested) {
      group.append(checkbox(nid + ":values:" + option.value, chosen.has(option.value), (on) => {
        const next = suggested.map((o) => o.value).filter((v) => (v === option.value ? on : chosen.has(v)));
        const extra = [...chosen].filter((v) => !suggested.some((o) => o.value === v));
        edit("set_text", withElement({ nid, field: "values", text: [...next, ...extra].join(",") }),
          nid + ":values:" + option.value);
      }, option.label));
    }
    box.append(group);
  } else {
    box.append(text(node.cmp === "in" ? "values" : "value", node.cmp === "in" ? WORDS.values : WORDS.value));
  }
  if (unit) box.append(el("span", "unit", unit));
  return box;
}

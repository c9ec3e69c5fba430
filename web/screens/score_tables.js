// The score tables of the rule editor drawn from the snapshot's score
// section: per table its column (a switch to another kind is confirmed
// first), its transform, the bands of its kind (range bands with bounds and
// points, value sets, the two fixed rows of a yes/no column) with add, move
// and remove, the points of other values and of missing ones, the issues
// beside each band and the note of a preset on its way; then the threshold.

import { field, issueList } from "../lib/field.js";
import { el } from "../lib/view.js";
import { checkbox, select, smallButton, textInput } from "./edit_fields.js";
import { transformChoices, transformOf, transformValue } from "./rule_tree.js";

// Draws the score section in the host's `words` (edit_words).
export function drawScore(section, edit, words) {
  const WORDS = words.score;
  const box = el("div", "score");
  const tables = el("div", "score-tables");
  for (const table of section.tables) tables.append(drawTable(table, section, edit, words));
  box.append(tables);

  const actions = el("div", "stage-actions");
  const pick = select("score:add", [{ value: "", label: WORDS.add_table_choice, disabled: true },
    ...section.add_candidates.map((c) => ({ value: c.name, label: c.label }))], "", (col) => {
    if (col) edit("score_add_table", { col }, "score:add");
  }, { label: WORDS.add_table, className: "add-table" });
  actions.append(pick);
  box.append(actions);

  const threshold = textInput("score:threshold", section.threshold_text, (text) =>
    edit("score_set_threshold", { text }, "score:threshold"), { className: "threshold-input" });
  box.append(field(WORDS.threshold, threshold, {
    issues: section.issues.filter((i) => i.ref === "threshold"),
  }).row);
  return box;
}

function drawTable(table, section, edit, words) {
  const WORDS = words.score;
  const tid = table.tid;
  const card = el("section", "score-table");
  card.dataset.tid = tid;
  card.dataset.kind = table.kind;

  const head = el("div", "table-head");
  const own = { value: table.col, label: table.col_label };
  const columns = [own, ...section.add_candidates.map((c) => ({ value: c.name, label: c.label }))];
  head.append(select(tid + ":col", columns, table.col, (col) =>
    edit("score_switch_column", { tid, col }, tid + ":col"), { label: WORDS.column, className: "col-pick" }));
  if (table.kind === "range") {
    head.append(select(tid + ":transform", transformChoices(words), transformValue(table.transform), (value) => {
      const wanted = transformOf(value);
      // A change of the rank's order keeps the bands: it is an order, not a transform.
      if (wanted && wanted.kind === "rank" && table.transform && table.transform.kind === "rank") {
        edit("score_set_order", { tid, order: wanted.order }, tid + ":transform");
      } else {
        edit("score_set_transform", { tid, transform: wanted }, tid + ":transform");
      }
    }, { label: WORDS.transform, className: "transform-pick" }));
  }
  if (table.unit_hint) head.append(el("span", "unit", table.unit_hint));
  head.append(el("span", "grow"),
    smallButton(tid + ":remove", WORDS.remove_table, "", () => edit("score_remove_table", { tid }, tid + ":remove"),
      "btn-danger"));
  card.append(head);
  if (table.preset_note) card.append(el("p", "note preset-note", table.preset_note));
  if (table.zscore_note) card.append(el("p", "note", table.zscore_note));

  const rows = el("div", "bands");
  const fixed = table.kind === "bool";
  table.rows.forEach((row, at) => rows.append(bandRow(table, row, at, fixed, edit, WORDS)));
  card.append(rows);
  const wholeIssues = issueList(table.issues.filter((i) => i.rid === null));
  if (wholeIssues) card.append(wholeIssues);

  const foot = el("div", "table-foot");
  if (!fixed) {
    foot.append(smallButton(tid + ":band", WORDS.add_band, "", () => edit("score_band_add", { tid }, tid + ":band")));
  }
  const elseInput = textInput(tid + ":else", table.else_points, (text) =>
    edit("score_set_else", { tid, text }, tid + ":else"), { className: "points-input" });
  foot.append(field(WORDS.else_points, elseInput).row);
  foot.append(checkbox(tid + ":missing", table.missing_as_zero, (flag) =>
    edit("score_set_missing_zero", { tid, flag }, tid + ":missing"), WORDS.missing_zero));
  card.append(foot);
  if (table.missing_as_zero) card.append(el("p", "note", section.notes.missing_as_zero));
  return card;
}

function bandRow(table, row, at, fixed, edit, WORDS) {
  const tid = table.tid;
  const rid = row.rid;
  const line = el("div", "band-row" + (row.codes.length ? " bad" : ""));
  line.dataset.rid = rid;
  line.dataset.at = String(at);
  const key = (field) => tid + ":" + rid + ":" + field;
  const setText = (fieldName) => (text) =>
    edit("score_band_set_text", { tid, rid, field: fieldName, text }, key(fieldName));
  if (table.kind === "range") {
    line.append(
      textInput(key("lo"), row.texts.lo, setText("lo"), { label: WORDS.lo, className: "value-input" }),
      el("span", "period-dash", WORDS.range_dash),
      textInput(key("hi"), row.texts.hi, setText("hi"), { label: WORDS.hi, className: "value-input" }),
      el("span", "band-arrow", WORDS.band_arrow),
      textInput(key("points"), row.texts.points, setText("points"), { label: WORDS.points, className: "points-input" }),
      el("span", "unit", WORDS.points),
    );
  } else {
    const chosen = new Set(row.values);
    const values = el("span", "value-checks");
    values.setAttribute("role", "group");
    values.setAttribute("aria-label", WORDS.values);
    table.candidates.forEach((code, i) => {
      const label = table.candidate_labels[i] ?? code;
      values.append(checkbox(key("v:" + code), chosen.has(code), (on) => {
        const next = table.candidates.filter((c) => (c === code ? on : chosen.has(c)));
        const extra = row.values.filter((v) => !table.candidates.includes(v));
        edit("score_set_values", { tid, rid, values: [...next, ...extra] }, key("v:" + code));
      }, label, { disabled: fixed }));
    });
    line.append(values, el("span", "band-arrow", WORDS.band_arrow),
      textInput(key("points"), row.points_text, setText("points"), { label: WORDS.points, className: "points-input" }),
      el("span", "unit", WORDS.points));
  }
  if (!fixed) {
    line.append(
      smallButton(key("up"), WORDS.up, WORDS.up_title, () =>
        edit("score_band_move", { tid, rid, delta: -1 }, key("up"))),
      smallButton(key("down"), WORDS.down, WORDS.down_title, () =>
        edit("score_band_move", { tid, rid, delta: 1 }, key("down"))),
      smallButton(key("remove"), WORDS.remove, WORDS.remove_title, () =>
        edit("score_band_remove", { tid, rid }, key("remove")), "btn-danger"),
    );
  }
  const wrap = el("div", "band-item");
  wrap.append(line);
  const list = issueList(table.issues.filter((i) => i.rid === rid));
  if (list) wrap.append(list);
  return wrap;
}

// The ranking and the bets of the rule editor drawn from the snapshot's
// priority section: the bet type and its construction, the form and its
// head count, the main key and the tie-break with their direction chips and
// notes, the allocation mode with its amounts. Every choice list, label,
// note and issue is the host's; a control whose gate is off is disabled,
// and the fields the host lists as hidden are not drawn.

import { field } from "../lib/field.js";
import { el } from "../lib/view.js";
import { checkbox, select, textInput } from "./edit_fields.js";

// Draws the priority section; `WORDS` are the host's words of its own
// controls (edit_words: priority).
export function drawPriority(section, edit, WORDS) {
  const f = section.fields;
  const v = section.vocab;
  const labels = v.labels;
  const gate = (name) => !section.gate_states[name] || section.gate_states[name].on;
  const hidden = new Set(section.hidden_fields);
  const issuesOf = (name) => section.issues.filter((i) => i.field === name);
  const set = (name) => (value) => edit("priority_set", { field: name, value }, "priority:" + name);
  const options = (codes, table) => codes.map((code) => ({ value: code, label: table[code] ?? code }));
  const columns = [{ value: "", label: WORDS.choose, disabled: true },
    ...v.tiebreak_columns.map((c) => ({ value: c.name, label: c.label }))];
  const box = el("div", "priority");

  const pick = (name, list, current, extra = {}) =>
    select("priority:" + name, list, current, set(name), extra);
  const text = (name) => textInput("priority:" + name, f[name], set(name), { className: "amount-input" });
  // `node` is the control, or a wrap of it that names it as `control`.
  const put = (group, labelText, name, node, extra = {}) => {
    if (hidden.has(name)) return;
    const { row } = field(labelText, node.control || node, { body: node, issues: issuesOf(name), key: name, ...extra });
    group.append(row);
  };

  // The bets: bet type, construction, form and head count.
  const bets = el("div", "priority-group");
  put(bets, WORDS.bet_type, "bet_type", pick("bet_type", options(v.bet_types, labels.bet_type), f.bet_type));
  if (section.construction_shown) {
    put(bets, WORDS.construction, "construction",
      pick("construction", options(section.constructions_ok, labels.construction), f.construction));
  }
  const forms = v.forms.map((code) => ({ value: code, label: labels.form[code] ?? code,
    disabled: code === "axis_partners" && !gate("priority_form_axis_partners") }));
  put(bets, WORDS.form, "form", pick("form", forms, f.form));
  put(bets, f.form === "axis_partners" ? WORDS.m_partners : WORDS.n_top, "n", text("n"));
  box.append(bets);

  // The ranking keys.
  const keys = el("div", "priority-group");
  const keyKinds = v.key_kinds.map((code) => ({ value: code, label: labels.tiebreak[code] ?? code }));
  put(keys, WORDS.key, "key_kind", pick("key_kind", keyKinds, f.key_kind));
  if (f.key_kind === "column") {
    put(keys, WORDS.key_col, "key_col", withChip(pick("key_col", columns, f.key_col), section.key_direction_chip), {
      notes: [section.key_scope_note, section.key_prev_note],
    });
    keys.append(checkbox("priority:key_invert", f.key_invert, set("key_invert"), WORDS.invert));
  }
  const tiebreaks = v.tiebreak_kinds.map((code) => ({ value: code, label: labels.tiebreak[code] ?? code,
    disabled: (code === "score" && !gate("priority_tiebreak_score")) ||
      (code === "column" && !gate("priority_tiebreak_column")) }));
  put(keys, WORDS.tiebreak, "tiebreak_kind", pick("tiebreak_kind", tiebreaks, f.tiebreak_kind));
  if (f.tiebreak_kind === "column") {
    const combo = pick("tiebreak_col", columns, f.tiebreak_col);
    combo.disabled = !gate("priority_tiebreak_col_combo");
    put(keys, WORDS.tiebreak_col, "tiebreak_col", withChip(combo, section.tiebreak_direction_chip), {
      notes: [section.tiebreak_scope_note],
    });
    keys.append(checkbox("priority:tiebreak_invert", f.tiebreak_invert, set("tiebreak_invert"), WORDS.invert,
      { disabled: !gate("priority_tiebreak_invert") }));
  }
  if (section.same_col_warning) keys.append(el("p", "note warn", section.same_col_warning));
  box.append(keys);

  // The stakes: the mode, then the amount that the mode reads.
  const stakes = el("div", "priority-group");
  const modes = v.modes.map((code) => ({ value: code,
    label: labels.alloc_choice[code] ?? labels.mode[code] ?? code }));
  const modePick = pick("mode", modes, f.mode);
  modePick.disabled = !gate("priority_mode_select");
  put(stakes, WORDS.mode, "mode", modePick, {
    notes: [labels.alloc_hint[f.mode], f.mode === "equal_payout" ? v.alloc_payout_note : ""],
  });
  if (f.mode === "fixed_amount") {
    put(stakes, labels.amount.fixed_amount, "fixed", withUnit(text("fixed"), WORDS.yen));
  } else if (f.mode === "equal_payout") {
    stakes.append(checkbox("priority:payout_on", f.payout_on, set("payout_on"), WORDS.payout_on));
    if (f.payout_on) put(stakes, labels.amount.equal_payout, "payout", withUnit(text("payout"), WORDS.yen));
    else put(stakes, WORDS.budget, "B", withUnit(text("B"), WORDS.yen));
    if (gate("priority_alloc_direction") && !f.payout_on) {
      put(stakes, WORDS.alloc_direction, "alloc_direction",
        pick("alloc_direction", options(v.alloc_directions, labels.direction), f.alloc_direction));
    }
  } else {
    put(stakes, WORDS.budget, "B", withUnit(text("B"), WORDS.yen));
  }
  box.append(stakes);
  return box;
}

// A field's control with its unit after it: the label still names the input.
function withUnit(input, unit) {
  const wrap = el("span", "with-unit");
  wrap.append(input, el("span", "unit", unit));
  wrap.control = input;
  return wrap;
}

function withChip(control, chip) {
  const wrap = el("span", "with-unit");
  wrap.append(control);
  if (chip) wrap.append(el("span", "chip", chip));
  wrap.control = control;
  return wrap;
}

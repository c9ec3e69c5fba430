// The rule editor screen: the rule's head (name, hash, unsaved mark), the
// stages of the rule drawn from the host's snapshot (race conditions with
// the remaining-race count, horse filter, score tables, ranking and bets),
// and beside them the run settings and the start of a run.
//
// Edits go to the host one at a time, in order (with the preset and
// remaining-race answers that come back as edits among them); each answer's
// snapshot redraws only the parts whose section changed. A refused edit
// changes nothing: its stage is drawn again as it was and the refusal shown
// beside the control. The element #editor carries data-edits, the number of
// the person's edits answered, data-edit-ms, the time of the last one from
// the call to the end of its redraw, data-call-ms, the part of it until the
// answer came, data-drawn, the parts the last answer drew again, and
// data-answers, the number of preset and remaining-race answers passed back.

import { call, setQuerySender } from "../lib/bridge.js";
import { confirmFlag, editOp, mayDiscard } from "../lib/confirm.js";
import { clearPassing, el, guideStep, reportAnswer } from "../lib/view.js";
import { goOnAnswers, words as pageWords, yesNoAnswers } from "../lib/words.js";
import { focusState, restoreFocus, showRefusal, smallButton } from "./edit_fields.js";
import { open as openFactor } from "./popup.js";
import { drawPriority } from "./priority_form.js";
import { drawSave, ruleMissing, saveTexts, setRuleMissing } from "./save_controls.js";
import { drawTree, forgetRows } from "./rule_tree.js";
import { runPanel } from "./run.js";
import { drawScore } from "./score_tables.js";

// The guide's step of going into a stage.
const GUIDE_OPEN = { race: "s1-open", filter: "s2-open", priority: "s4-open" };

// The parts of the screen and the snapshot section each is drawn from.
const PARTS = {
  head: (s) => ({ dirty: s.dirty, name: s.rule_name, hash: s.rule_hash16, rows: s.summary.cond_rows,
    tables: s.score.tables.length }),
  race: (s) => ({ ...s.race, remain: null }),
  remain: (s) => s.race.remain,
  filter: (s) => ({ root_op: s.root_op, nodes: s.nodes, columns: s.columns,
    summary: { ...s.summary, cond_rows: null } }),
  score: (s) => s.score,
  priority: (s) => s.priority,
};

let root = null;
let boxes = {};
let snap = null;
let drawnKeys = {};
let queue = Promise.resolve();
let edits = 0;
let answers = 0;
let panel = null;
let words = null; // the host's words of this screen's own controls, once read
let titles = {}; // the screen's and the stages' headings, filled from them
let saveWords = false; // the host's save texts, false while it offers no saving
let saveLine = null; // the outcome of the last save, until the next edit
let checkLine = null; // the answer of the last check (edit_compile), until the next edit
let nameDraft = null; // the rule name typed and not yet saved

export function mount(section) {
  root = el("div", "editor");
  root.id = "editor";
  root.dataset.edits = "0";
  root.dataset.answers = "0";
  const stages = el("div", "editor-stages");
  boxes = { head: el("header", "editor-head") };
  boxes.head.id = "editor-head";
  stages.append(boxes.head);
  for (const name of ["race", "filter", "score", "priority"]) {
    const stage = el("section", "panel stage");
    stage.id = "stage-" + name;
    const top = el("div", "stage-top");
    titles[name] = el("h2", "stage-title");
    top.append(titles[name]);
    if (name === "race") {
      boxes.remain = el("div", "remain");
      boxes.remain.id = "remain";
      boxes.remain.setAttribute("aria-live", "polite");
      top.append(boxes.remain);
    }
    boxes[name] = el("div", "stage-body");
    stage.append(top, boxes[name]);
    const step = GUIDE_OPEN[name];
    if (step) {
      stage.addEventListener("focusin", () => {
        guideStep(step);
        if (name === "priority") hintOtherChoice("#stage-priority select[data-key='priority:bet_type']", "s4-bet");
      });
    }
    stages.append(stage);
  }
  panel = runPanel({ onEnd: () => {}, onRule: () => show(), idPrefix: "edit-run" });
  const side = el("aside", "editor-side");
  side.append(panel.element);
  root.append(stages, side);
  titles.screen = el("h1", "");
  section.replaceChildren(titles.screen, root);
  setQuerySender((op, args) => edit(op, args, null));
  // A filter row's statistics button opens the popup; its write-back is one
  // of this screen's edits, so the row redraws with the new bounds.
  document.addEventListener("trv:factor-open", (event) => {
    const { nid } = event.detail;
    openFactor(nid, { write: (op, args) => edit(op, args, nid + ":factor") });
  });
}

// The words of the screen's own controls, asked once; false when the host
// gave none (the failure is reported).
async function loadWords() {
  if (words === null) {
    const answer = await call("edit_words");
    if (!answer.ok) {
      reportAnswer(answer);
      return false;
    }
    words = answer.words;
    titles.screen.textContent = words.head.title;
    for (const name of Object.keys(words.stages)) if (titles[name]) titles[name].textContent = words.stages[name];
  }
  return true;
}

export function show() {
  return enqueue(async () => {
    if (!(await loadWords())) return;
    const answer = await call("edit_snapshot");
    if (!answer.ok) {
      reportAnswer(answer);
      return;
    }
    saveWords = await saveTexts();
    apply(answer.snapshot, true);
    panel.refresh();
    // Entering the stage asks for a fresh count of the remaining races.
    const counted = await call("edit_op", { op: "race_remain", args: {} });
    if (counted.ok) apply(counted.snapshot);
  });
}

export function onMask() {
  show();
}

function enqueue(task) {
  const next = queue.then(task, task);
  queue = next.catch(() => {});
  return next;
}

// One edit operation; `key` names the control it came from (null for an
// answer of a query passed back).
export function edit(op, args, key) {
  return enqueue(async () => {
    const started = performance.now();
    const answer = await editOp(op, args, goOnAnswers());
    const answered = performance.now();
    if (answer.ok) {
      // The last save's and check's outcomes go with the next edit, and so
      // do the passing line of an earlier edit and the refusals of this
      // control and its stage (a stage whose section is unchanged stands).
      if (key !== null) {
        if (saveLine !== null || checkLine !== null) drawnKeys.head = null;
        saveLine = null;
        checkLine = null;
        const stage = boxes[stageOf(op, args)];
        for (const note of root.querySelectorAll(".edit-refusal")) {
          if (note.dataset.for === key || stage.contains(note)) note.remove();
        }
        if (!key.endsWith(":factor")) clearPassing();
      }
      const before = snap;
      apply(answer.snapshot);
      if (key !== null) guideEdit(op, args, key);
      if (op === "add_condition" && key !== null) focusNewRow(before, args.element);
    } else if (answer.snapshot === undefined && snap) {
      // Nothing changed: the stage is drawn as it stands, the refusal beside
      // the control (a question declined needs no words).
      const stage = stageOf(op, args);
      if (stage === "race" || stage === "filter") forgetRows(stage === "race" ? "race_cond" : "filter");
      redraw(stage);
      if (!confirmFlag(answer)) showRefusal(boxes[stage], key, answer);
    } else if (answer.snapshot) {
      apply(answer.snapshot);
    }
    if (key === null) {
      answers += 1;
      root.dataset.answers = String(answers);
      return answer;
    }
    edits += 1;
    root.dataset.edits = String(edits);
    root.dataset.editMs = String(Math.round((performance.now() - started) * 10) / 10);
    root.dataset.callMs = String(Math.round((answered - started) * 10) / 10);
    return answer;
  });
}

// A condition just added takes the focus on its first field, so that the
// person goes on typing where the new row stands.
function focusNewRow(before, element) {
  const stage = element === "race_cond" ? "race" : "filter";
  const section = (s) => (stage === "race" ? s.race : s);
  const had = new Set(before ? section(before).nodes.map((n) => n.nid) : []);
  const added = section(snap).nodes.find((n) => n.kind === "cond" && !had.has(n.nid));
  const row = added ? boxes[stage].querySelector('.cond-row[data-nid="' + CSS.escape(added.nid) + '"]') : null;
  const first = row ? row.querySelector("select, input, button") : null;
  if (first) first.focus({ preventScroll: false });
}

// What the operation guide hears of an edit that went through (a bound the
// statistics popup wrote is the popup's own step).
function guideEdit(op, args, key) {
  const element = args.element;
  // An edit in a stage means it was opened, even when its focus event never
  // came (a click that lands before the window holds the keyboard focus).
  const opened = element === "race_cond" ? "race" : element === "filter" ? "filter" : op === "priority_set" ? "priority" : null;
  if (opened) guideStep(GUIDE_OPEN[opened]);
  if (element === "race_cond" && (op === "set_text" || op === "set_range")) guideStep("s1-date");
  if (element === "filter" && op === "add_condition") {
    guideStep("s2-add");
    hintOtherChoice("#stage-filter select.col-pick", "s2-col");
  }
  if (element === "filter" && op === "set_column") guideStep("s2-col");
  if (element === "filter" && (op === "set_text" || op === "set_range") && !key.endsWith(":factor")) guideStep("s2-fs-hand");
  if (op === "priority_set" && args.field === "bet_type") guideStep("s4-bet");
}

// A choice other than the one a menu holds (the last one `selector` finds),
// named to the guide for the step that asks to choose one.
function hintOtherChoice(selector, step) {
  const menu = [...document.querySelectorAll(selector)].pop();
  const other = menu ? [...menu.options].find((o) => o.value !== menu.value && o.value !== "") : null;
  if (other) guideStep(null, { hint: step, label: other.textContent });
}

function stageOf(op, args) {
  if (op.startsWith("score_")) return "score";
  if (op === "priority_set") return "priority";
  if (op === "race_apply_remain" || op === "race_remain") return "remain";
  return args.element === "race_cond" ? "race" : "filter";
}

// Takes a snapshot and draws each part whose section changed (all with `all`).
function apply(next, all = false) {
  snap = next;
  if (all) {
    forgetRows("race_cond");
    forgetRows("filter");
  }
  const drawn = [];
  for (const name of Object.keys(PARTS)) {
    const key = JSON.stringify(PARTS[name](next));
    if (!all && drawnKeys[name] === key) continue;
    drawnKeys[name] = key;
    redraw(name);
    drawn.push(name);
  }
  root.dataset.drawn = drawn.join(" ");
  // The run panel beside shows what the priority section holds, and the
  // period that the race conditions' race date gives.
  if (!all && (drawn.includes("priority") || drawn.includes("race"))) panel.refresh();
}

function redraw(name) {
  const box = boxes[name];
  const focus = focusState(box);
  box.replaceChildren(draw(name));
  restoreFocus(box, focus);
}

function draw(name) {
  if (name === "head") return drawHead();
  if (name === "remain") return drawRemain(snap.race.remain);
  if (name === "race") return drawTree(snap.race, "race_cond", edit, words);
  if (name === "filter") return drawTree(snap, "filter", edit, words);
  if (name === "score") return drawScore(snap.score, edit, words);
  return drawPriority(snap.priority, edit, words.priority);
}

function drawHead() {
  const WORDS = words.head;
  const head = el("div", "rule-head");
  const name = el("span", "rule-name", snap.rule_name || WORDS.unnamed);
  name.id = "rule-name";
  head.append(name);
  if (snap.rule_hash16) head.append(el("code", "rule-hash", snap.rule_hash16));
  if (snap.dirty) head.append(el("span", "dirty-mark", WORDS.unsaved));
  head.append(el("span", "grow"), smallButton("head:new", WORDS.new_rule, "", () => newRule()));
  const box = el("div", "");
  box.append(head, drawCheck());
  if (!saveWords) return box;
  box.append(drawSave(snap, saveWords, {
    draft: nameDraft,
    onName: (text) => {
      nameDraft = text;
    },
    save: (op, name) => save(op, name),
    line: saveLine,
    missing: ruleMissing(),
  }));
  return box;
}

// The check of the rule as it stands (the compiler's answer), and its line.
function drawCheck() {
  const WORDS = words.head;
  const row = el("div", "check-row");
  const press = smallButton("head:compile", WORDS.compile, "", () => check());
  press.id = "compile-button";
  const line = el("p", "note check-line");
  line.id = "compile-line";
  line.setAttribute("aria-live", "polite");
  press.setAttribute("aria-describedby", line.id);
  if (checkLine) {
    line.textContent = checkLine.ok ? WORDS.compile_ok : checkLine.message || checkLine.identifier || "";
    line.dataset.ok = String(checkLine.ok);
    const identifier = checkLine.identifier || (checkLine.identifiers || []).join(" ");
    if (identifier) line.dataset.identifier = identifier;
    if (checkLine.stage) line.dataset.stage = checkLine.stage;
  }
  row.append(press, line);
  return row;
}

function check() {
  return enqueue(async () => {
    const answer = await call("edit_compile");
    if (!answer.ok && answer.stage === undefined) {
      reportAnswer(answer);
      return answer;
    }
    checkLine = answer;
    if (answer.snapshot) apply(answer.snapshot);
    redraw("head");
    return answer;
  });
}

// A save or save-as: its outcome beside the button, the snapshot drawn in
// success and refusal alike.
function save(op, name) {
  return enqueue(async () => {
    const answer = await call(op, { name });
    saveLine = answer.ok ? { ok: true, text: saveWords.saved_text, identifier: "" }
      : { ok: false,
        text: [answer.message || answer.detail || "", answer.hint || ""].filter(Boolean).join(pageWords("joiners").gap),
        identifier: answer.identifier || answer.kind || "" };
    if (answer.ok) nameDraft = null;
    if (answer.snapshot) apply(answer.snapshot);
    redraw("head");
    if (answer.ok) panel.refresh();
    return answer;
  });
}

// The remaining-race count beside the race conditions: the host's label and
// count, its computing text, and a recount when it could not be counted.
function drawRemain(remain) {
  const WORDS = words.head;
  const box = el("div", "remain-box");
  box.dataset.state = remain.state;
  if (remain.state === "off") return box;
  const count = remain.state === "ready" ? remain.count_text
    : remain.state === "computing" ? remain.computing : WORDS.unavailable;
  const value = el("span", "remain-count", count);
  value.id = "remain-count";
  box.append(el("span", "remain-label", remain.label), value);
  if (remain.state === "unavailable") {
    box.append(smallButton("remain:retry", WORDS.recount, "", () => edit("race_remain", {}, "remain:retry")));
  }
  box.title = remain.note;
  const note = el("p", "note remain-note", remain.note);
  box.append(note);
  return box;
}

async function newRule() {
  const question = panel.switchQuestion();
  if (question && !(await mayDiscard(Boolean(snap && snap.dirty), question, yesNoAnswers()))) return;
  await enqueue(async () => {
    const answer = await call("edit_new");
    if (!answer.ok) {
      reportAnswer(answer);
      return;
    }
    nameDraft = null;
    saveLine = null;
    checkLine = null;
    setRuleMissing(false);
    apply(answer.snapshot, true);
    panel.refresh();
  });
}

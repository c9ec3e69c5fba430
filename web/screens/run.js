// The run panel of the results screen and the rule editor: the settings
// form (the rule to run from the flow view's rule picker, the database the
// run reads, the period that will run and where it comes from, the run
// settings of the host's view with its issues and their identifiers beside
// the fields, the start), while running the progress of the pushed events
// (the phase, the bar with its percentage, the races done and the elapsed
// time) and the cancel, and the outcome (a refusal, the line of the run).
// Its element carries the run state in data-state: idle, starting, running,
// done, error, cancelled or refused.

import { call } from "../lib/bridge.js";
import { button, setEnabled } from "../lib/button.js";
import { ask, mayDiscard } from "../lib/confirm.js";
import { field } from "../lib/field.js";
import { progressBar } from "../lib/progress.js";
import { el, guideStep, options, reportAnswer, uniqueId } from "../lib/view.js";
import { withNote, words, yesNoAnswers } from "../lib/words.js";

function input(id) {
  const node = el("input", "text-input");
  node.id = id;
  node.type = "text";
  node.inputMode = "numeric";
  node.autocomplete = "off";
  node.spellcheck = false;
  return node;
}

// A row that shows a value of the view under its label (no control).
function valueRow(labelText, value) {
  const row = el("div", "field");
  const label = el("span", "field-label", labelText);
  row.append(label, value);
  return { row, label };
}

// The settings form: `onStart()` on a press of the start, `onPick()` when
// another rule is picked. When the rule's race-date condition gives the
// period, the period fields show it and take no typing (a key pressed there
// draws the eye to the note that says why); otherwise they keep what the
// person typed, and until then (and after resetPeriod()) show the date
// default, the database's confirmed races.
function settingsForm(idPrefix, { onStart, onPick }) {
  const rulePick = el("select", "select");
  rulePick.id = idPrefix + "-rule";
  const ruleNote = el("p", "note");
  // A long rule name is cut inside its box: the menu's own text would widen
  // the panel past the window at its narrowest.
  const ruleBox = el("div", "select-box");
  ruleBox.append(rulePick);
  const ruleField = field("", rulePick, { body: ruleBox, notes: [ruleNote], issueLine: true });

  const database = el("p", "value-line");
  database.id = idPrefix + "-database";
  const databasePath = el("p", "note path-line");
  databasePath.id = idPrefix + "-database-path";
  const databaseRow = valueRow(words("run").database, database);
  databaseRow.row.append(databasePath);

  const start = input(idPrefix + "-period-start");
  const end = input(idPrefix + "-period-end");
  const period = el("div", "period");
  period.append(start, el("span", "period-dash", words("joiners").range), end);
  const periodNote = el("p", "note period-note");
  periodNote.id = idPrefix + "-period-note";
  const periodField = field(words("run").period, start, { body: period, notes: [periodNote], issueLine: true });
  let typed = false; // the period fields hold what the person typed
  for (const bound of [start, end]) {
    bound.setAttribute("aria-describedby", periodNote.id + " " + periodField.issue.id);
    // Typing into a period the rule gives changes nothing: the note says why.
    bound.addEventListener("keydown", (event) => {
      if (bound.readOnly && (event.key.length === 1 || event.key === "Backspace" || event.key === "Delete")) {
        periodNote.dataset.attention = "true";
      }
    });
    bound.addEventListener("blur", () => delete periodNote.dataset.attention);
    bound.addEventListener("input", () => {
      typed = true;
    });
  }

  const simPick = el("select", "select");
  simPick.id = idPrefix + "-sim-period";
  const simNote = el("p", "note");
  const simField = field("", simPick, { notes: [simNote], issueLine: true });

  const oddsLine = el("p", "value-line");
  const odds = valueRow("", oddsLine);
  const mode = el("p", "value-line");
  mode.id = idPrefix + "-mode";
  const modeRow = valueRow(words("run").mode, mode);

  const startButton = button({ key: "run_start", label: words("run").start, kind: "primary", enabled: false },
    () => onStart());
  startButton.id = idPrefix + "-start";
  const reason = el("p", "reason");
  reason.id = uniqueId("reason");
  startButton.setAttribute("aria-describedby", reason.id);
  const actions = el("div", "buttons");
  actions.append(startButton);

  const form = el("div", "run-form");
  form.append(ruleField.row, databaseRow.row, periodField.row, simField.row, odds.row, modeRow.row);
  rulePick.addEventListener("change", () => onPick());

  let entry = null;

  // The flow view's rule entry: its label, its rules (the selected one
  // chosen) or its note when there are none.
  function drawEntry(next = entry) {
    entry = next;
    ruleField.label.textContent = entry ? entry.label : "";
    const rules = entry ? entry.rules : [];
    ruleNote.textContent = rules.length === 0 && entry ? entry.empty_note : "";
    ruleNote.hidden = !ruleNote.textContent;
    rulePick.hidden = rules.length === 0;
    const choices = rules.map((rule) => ({ value: rule.path, selected: rule.selected,
      label: rule.verified ? withNote(rule.name, entry.verified_mark) : rule.name }));
    rulePick.replaceChildren(...options(choices, (choice) => choice.selected));
    if (rules.length && !rules.some((r) => r.selected)) rulePick.selectedIndex = -1;
  }

  // The database the run reads (db_identity): its name, and its full path
  // below; a missing one says so.
  function drawDatabase(identity) {
    database.textContent = identity.exists ? identity.name : withNote(identity.name, words("run").database_missing);
    database.dataset.exists = identity.exists ? "true" : "false";
    databasePath.textContent = identity.path;
  }

  // The run view and the flow view's date default; the start is open when
  // the view allows a run, a rule is picked and the panel is not `busy`.
  function drawView(view, { busy, dateDefault = null }) {
    const settings = view.settings;
    const fromRule = view.period_source === "rule";
    if (fromRule) {
      start.value = settings.period_start;
      end.value = settings.period_end;
      typed = false;
    } else if (!typed) {
      start.value = dateDefault ? dateDefault.start : "";
      end.value = dateDefault ? dateDefault.end : "";
    }
    for (const bound of [start, end]) bound.readOnly = fromRule;
    period.dataset.source = view.period_source;
    periodNote.textContent = view.period_note;
    if (!fromRule) delete periodNote.dataset.attention;
    const labels = view.labels;
    simField.label.textContent = labels.sim_period;
    simPick.replaceChildren(...options(view.sim_period_choices, (choice) => choice.value === settings.sim_period));
    simNote.replaceChildren(el("span", "", view.sim_period_note), el("br"), el("span", "", view.sim_period_pledge));
    odds.label.textContent = labels.odds;
    oddsLine.textContent = view.odds_fixed + words("joiners").gap + view.odds_note;
    mode.textContent = view.mode_label;
    const ready = view.can_run && !busy && entry && entry.rules.some((r) => r.selected);
    setEnabled(startButton, ready, view.blocked_reason);
    reason.textContent = view.can_run ? "" : view.blocked_reason;
  }

  // The host's issues [{field, code, message}] beside their fields (the
  // period's for a field it does not know), each with its identifier; the
  // field named is marked invalid. None clears them.
  function drawIssues(issues = []) {
    const lines = [periodField.issue, simField.issue];
    const byField = { period_start: lines[0], period_end: lines[0], sim_period: lines[1] };
    const inputs = { period_start: start, period_end: end, sim_period: simPick };
    const found = new Map(lines.map((line) => [line, []]));
    for (const issue of issues) found.get(byField[issue.field] || lines[0]).push(issue);
    for (const [line, list] of found) {
      line.replaceChildren();
      list.forEach((issue, i) => {
        if (i > 0) line.append(words("joiners").slash);
        const item = el("span", "field-issue-item", issue.message);
        if (issue.code) item.append(el("span", "issue-code", issue.code));
        line.append(item);
      });
      line.hidden = list.length === 0;
    }
    for (const [key, control] of Object.entries(inputs)) {
      if (issues.some((issue) => issue.field === key)) control.setAttribute("aria-invalid", "true");
      else control.removeAttribute("aria-invalid");
    }
  }

  return {
    nodes: [form, actions, reason],
    drawEntry,
    drawView,
    drawDatabase,
    drawIssues,
    // The run settings: the view's, with the period and hold-out choice shown
    // (the rule's period, when it gives one, is the view's own).
    settings: (base) => ({ ...base, period_start: start.value.trim(), period_end: end.value.trim(),
      sim_period: simPick.value }),
    pickedPath: () => rulePick.value,
    // The rule entry drawn last (null before the first).
    entry: () => entry,
    resetPeriod: () => {
      typed = false;
    },
    closeStart: () => setEnabled(startButton, false),
    // While a run goes the fields take no input.
    lock: (on) => {
      form.inert = on;
    },
  };
}

// The progress of a run: the bar of the pushed events with the elapsed time,
// and its cancel, asked first; `onCancelled(text)` once the host took it.
function runProgress(idPrefix, onCancelled) {
  const bar = progressBar({ onCancel: () => cancel(), cancelLabel: words("progress").cancel });
  const element = bar.element;
  element.id = idPrefix + "-progress";
  element.hidden = true;
  const elapsed = el("span", "elapsed");
  elapsed.id = idPrefix + "-elapsed";
  bar.foot.append(elapsed);
  let labels = {};
  let timer = 0;
  let startedAt = 0;

  function tick() {
    const seconds = Math.floor((Date.now() - startedAt) / 1000);
    elapsed.textContent = (labels.elapsed_prefix || "") + Math.floor(seconds / 60) + ":" +
      String(seconds % 60).padStart(2, "0");
  }

  async function cancel() {
    if (!(await ask({ body: labels.cancel_confirm }, { okLabel: words("run").stop, cancelLabel: words("run").go_on }))) return;
    const answer = await call("run_cancel");
    if (!answer.ok) {
      reportAnswer(answer);
      return;
    }
    bar.setCancelEnabled(false);
    onCancelled(labels.cancel_requested);
  }

  return {
    element,
    // A run started, in the run view's `runLabels`.
    start(runLabels) {
      labels = runLabels;
      bar.update({ phase: labels.started });
      element.hidden = false;
      clearInterval(timer);
      startedAt = Date.now();
      tick();
      timer = setInterval(tick, 1000);
      bar.setCancelEnabled(true);
    },
    // A progress or status event: the phase under way, the bar's amount with
    // its percentage, and the races done so far.
    update(event) {
      bar.update({ done: event.done ?? null, total: event.total ?? null, percentText: event.percent || "",
        phase: event.phase || event.text, count: event.races || "" });
    },
    stop() {
      element.hidden = true;
      clearInterval(timer);
    },
  };
}

// The outcome: a refusal of a start or of a rule switch in the host's words
// (its identifier in data-identifier), and the line of the run.
function runOutcome(idPrefix) {
  const refusal = el("div", "refusal");
  refusal.id = idPrefix + "-refusal";
  refusal.setAttribute("role", "alert");
  refusal.hidden = true;
  const line = el("p", "run-line");
  line.id = idPrefix + "-line";
  line.setAttribute("aria-live", "polite");

  return {
    refusal,
    line,
    // A refused answer, a line of its text each; null takes it away.
    refuse(answer) {
      refusal.replaceChildren();
      if (!answer) {
        refusal.hidden = true;
        return;
      }
      refusal.dataset.identifier = answer.identifier || "";
      for (const text of String(answer.text || answer.message || answer.detail || "").split("\n")) {
        refusal.append(el("p", "", text));
      }
      refusal.hidden = false;
    },
    say(text) {
      line.textContent = text;
    },
    // A terminal run event: its text, and an error's detail beside it.
    end(event) {
      line.replaceChildren(el("span", "", event.text || ""));
      if (event.type === "error" && event.detail) line.append(el("span", "run-detail", event.detail));
    },
  };
}

// What the operation guide hears of a run: started, then its own ending.
const GUIDE_ON = { running: ["run-exec"], done: ["run-wait", "results"], refused: [null, "run-refused"],
  error: ["run-wait", "run-refused"] };

// `onEnd(event)` hears every terminal run event; `onRule()` a rule switch.
// The ids of its parts begin with `idPrefix` (one panel per screen).
export function runPanel({ onEnd, onRule, idPrefix = "run" }) {
  const element = el("section", "panel run-panel");
  element.id = idPrefix + "-panel";
  element.dataset.state = "idle";
  const form = settingsForm(idPrefix, { onStart: () => startRun(), onPick: () => switchRule() });
  const outcome = runOutcome(idPrefix);
  const progress = runProgress(idPrefix, (text) => outcome.say(text));
  element.append(...form.nodes, outcome.refusal, progress.element, outcome.line);
  // A setting changed after a start refused for its settings: the refusal
  // of the settings as they were goes.
  let settingsRefused = false;
  for (const type of ["input", "change"]) {
    form.nodes[0].addEventListener(type, () => {
      if (!settingsRefused) return;
      settingsRefused = false;
      form.drawIssues();
      outcome.refuse(null);
    });
  }

  let view = null;
  let started = false; // the line says the run started, and nothing since

  function setState(state) {
    element.dataset.state = state;
    const [step, show] = GUIDE_ON[state] || [];
    if (step || show) guideStep(step, show ? { show } : {});
  }

  let dateDefault = null;

  function drawView() {
    form.drawView(view, { busy: element.dataset.state === "running" || Boolean(element.dataset.switching),
      dateDefault });
  }

  async function refresh({ flow } = {}) {
    const [opened, flowAnswer, identity] = await Promise.all([call("run_open"),
      flow ? Promise.resolve(flow) : call("flow_view"), call("db_identity")]);
    if (identity.ok) form.drawDatabase(identity);
    if (!opened.ok) {
      reportAnswer(opened);
      return flowAnswer;
    }
    view = opened;
    dateDefault = flowAnswer.date_default || null;
    form.drawEntry(flowAnswer.entry || null);
    drawView();
    return flowAnswer;
  }

  // While another rule is being opened the start waits: a start pressed
  // meanwhile would run the rule before it, and its refusal would be wiped
  // by the switch that ends after it.
  async function switchRule() {
    element.dataset.switching = "true";
    form.closeStart();
    try {
      await openPicked();
    } finally {
      delete element.dataset.switching;
      if (view) drawView();
    }
  }

  async function openPicked() {
    const path = form.pickedPath();
    const entry = form.entry();
    if (view && entry && !(await mayDiscard(view.dirty, entry.switch_confirm, yesNoAnswers()))) {
      form.drawEntry();
      return;
    }
    const opened = await call("edit_open_path", { path });
    if (!opened.ok) {
      outcome.refuse(opened);
      return;
    }
    outcome.refuse(null);
    form.drawIssues();
    form.resetPeriod();
    await refresh();
    onRule();
  }

  async function startRun() {
    const settings = form.settings(view.settings);
    form.drawIssues();
    outcome.refuse(null);
    form.closeStart();
    setState("starting");
    const answer = await call("run_start", { settings });
    if (!answer.ok) {
      setState("refused");
      settingsRefused = Boolean(answer.issues && answer.issues.length);
      if (answer.issues) form.drawIssues(answer.issues);
      outcome.refuse(answer);
      await refresh();
      return;
    }
    setState("running");
    outcome.say(view.labels.started);
    started = true;
    progress.start(view.labels);
    form.lock(true);
  }

  // The pushed run events: progress and status redraw the bar; a terminal
  // event ends the run and is handed on.
  function onEvent(event) {
    if (event.type === "progress" || event.type === "status") {
      // The bar speaks from the first report on: the started line goes.
      if (started) outcome.say("");
      started = false;
      progress.update(event);
      return;
    }
    progress.stop();
    form.lock(false);
    setState(event.type === "done" ? "done" : event.type === "cancelled" ? "cancelled" : "error");
    outcome.end(event);
    refresh().then(() => onEnd(event));
  }

  window.trvEvents.listen("run", onEvent);
  // The host's question before the editor's unsaved edits give way to
  // another rule (null until the flow view was read).
  const switchQuestion = () => {
    const entry = form.entry();
    return entry ? entry.switch_confirm : null;
  };
  return { element, refresh, switchQuestion };
}

// The run panel of the results screen: the rule to run (the flow view's
// rule picker), the run settings of the host's view with its issues beside
// the fields, the start, while running the progress of the pushed events
// with the elapsed time and the cancel, and the outcome line. Its element
// carries the run state in data-state: idle, starting, running, done,
// error, cancelled or refused.

import { call } from "../lib/bridge.js";
import { button, setEnabled } from "../lib/button.js";
import { ask, mayDiscard } from "../lib/confirm.js";
import { field, showIssues as showIssueLine } from "../lib/field.js";
import { progressBar } from "../lib/progress.js";
import { el, guideStep, reportAnswer, uniqueId } from "../lib/view.js";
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

// `onEnd(event)` hears every terminal run event; `onRule()` a rule switch.
// The ids of its parts begin with `idPrefix` (one panel per screen).
export function runPanel({ onEnd, onRule, idPrefix = "run" }) {
  const element = el("section", "panel run-panel");
  element.id = idPrefix + "-panel";
  element.dataset.state = "idle";

  const rulePick = el("select", "select");
  rulePick.id = idPrefix + "-rule";
  const ruleNote = el("p", "note");
  const ruleField = field("", rulePick, { notes: [ruleNote], issueLine: true });

  const start = input(idPrefix + "-period-start");
  const end = input(idPrefix + "-period-end");
  const period = el("div", "period");
  const dash = el("span", "period-dash", words("joiners").range);
  period.append(start, dash, end);
  const periodField = field(words("run").period, start, { body: period, issueLine: true });
  end.setAttribute("aria-describedby", periodField.issue.id);

  const simPick = el("select", "select");
  simPick.id = idPrefix + "-sim-period";
  const simNote = el("p", "note");
  const simField = field("", simPick, { notes: [simNote], issueLine: true });

  const odds = el("p", "value-line");
  const oddsField = { row: el("div", "field") };
  const oddsLabel = el("span", "field-label");
  oddsField.row.append(oddsLabel, odds);
  const mode = el("p", "value-line");
  mode.id = idPrefix + "-mode";
  const modeRow = el("div", "field");
  modeRow.append(el("span", "field-label", words("run").mode), mode);

  const startButton = button({ key: "run_start", label: words("run").start, kind: "primary", enabled: false },
    () => startRun());
  startButton.id = idPrefix + "-start";
  const reason = el("p", "reason");
  reason.id = uniqueId("reason");
  startButton.setAttribute("aria-describedby", reason.id);
  const actions = el("div", "buttons");
  actions.append(startButton);

  const refusal = el("div", "refusal");
  refusal.id = idPrefix + "-refusal";
  refusal.setAttribute("role", "alert");
  refusal.hidden = true;

  let labels = {};
  const progress = progressBar({ onCancel: () => cancelRun(), cancelLabel: words("progress").cancel });
  progress.element.id = idPrefix + "-progress";
  progress.element.hidden = true;
  const elapsed = el("span", "elapsed");
  elapsed.id = idPrefix + "-elapsed";
  progress.element.append(elapsed);
  const line = el("p", "run-line");
  line.id = idPrefix + "-line";
  line.setAttribute("aria-live", "polite");

  const form = el("div", "run-form");
  form.append(ruleField.row, periodField.row, simField.row, oddsField.row, modeRow);
  element.append(form, actions, reason, refusal, progress.element, line);

  let view = null;
  let entry = null;
  let timer = 0;
  let startedAt = 0;

  // What the operation guide hears of a run: started, then its own ending.
  const GUIDE_ON = { running: ["run-exec"], done: ["run-wait", "results"], refused: [null, "run-refused"],
    error: ["run-wait", "run-refused"] };

  function setState(state) {
    element.dataset.state = state;
    const [step, show] = GUIDE_ON[state] || [];
    if (step || show) guideStep(step, show ? { show } : {});
  }

  // The host's issues [{field, message}] beside their fields (the period's
  // for a field it does not know); none clears them.
  function showIssues(issues = []) {
    const lines = [periodField.issue, simField.issue];
    const byField = { period_start: lines[0], period_end: lines[0], sim_period: lines[1] };
    const messages = new Map(lines.map((line) => [line, []]));
    for (const issue of issues) messages.get(byField[issue.field] || lines[0]).push(issue.message);
    for (const [line, list] of messages) showIssueLine(line, list);
  }

  function showRefusal(answer) {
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
  }

  function drawEntry() {
    ruleField.label.textContent = entry ? entry.label : "";
    rulePick.replaceChildren();
    const rules = entry ? entry.rules : [];
    ruleNote.textContent = rules.length === 0 && entry ? entry.empty_note : "";
    ruleNote.hidden = !ruleNote.textContent;
    rulePick.hidden = rules.length === 0;
    for (const rule of rules) {
      const option = el("option", "", rule.verified ? withNote(rule.name, entry.verified_mark) : rule.name);
      option.value = rule.path;
      option.selected = rule.selected;
      rulePick.append(option);
    }
    if (rules.length && !rules.some((r) => r.selected)) rulePick.selectedIndex = -1;
  }

  // The period fields keep what the person typed; they take the view's
  // period at the first draw and when another rule is picked.
  let periodShown = false;

  function drawView() {
    const settings = view.settings;
    if (!periodShown) {
      start.value = settings.period_start;
      end.value = settings.period_end;
      periodShown = true;
    }
    labels = view.labels;
    simField.label.textContent = labels.sim_period;
    simPick.replaceChildren();
    for (const choice of view.sim_period_choices) {
      const option = el("option", "", choice.label);
      option.value = choice.value;
      option.selected = choice.value === settings.sim_period;
      simPick.append(option);
    }
    simNote.replaceChildren(el("span", "", view.sim_period_note), el("br"), el("span", "", view.sim_period_pledge));
    oddsLabel.textContent = labels.odds;
    odds.textContent = view.odds_fixed + words("joiners").gap + view.odds_note;
    mode.textContent = view.mode_label;
    const running = element.dataset.state === "running";
    const ready = view.can_run && !running && !element.dataset.switching && entry && entry.rules.some((r) => r.selected);
    setEnabled(startButton, ready, view.blocked_reason);
    reason.textContent = view.can_run ? "" : view.blocked_reason;
  }

  async function refresh({ flow } = {}) {
    const [opened, flowAnswer] = await Promise.all([call("run_open"), flow ? Promise.resolve(flow) : call("flow_view")]);
    if (!opened.ok) {
      reportAnswer(opened);
      return flowAnswer;
    }
    view = opened;
    entry = flowAnswer.entry || null;
    drawEntry();
    drawView();
    return flowAnswer;
  }

  // While another rule is being opened the start waits: a start pressed
  // meanwhile would run the rule before it, and its refusal would be wiped
  // by the switch that ends after it.
  async function switchRule() {
    element.dataset.switching = "true";
    setEnabled(startButton, false);
    try {
      await openPicked();
    } finally {
      delete element.dataset.switching;
      if (view) drawView();
    }
  }

  async function openPicked() {
    const path = rulePick.value;
    if (view && entry && !(await mayDiscard(view.dirty, entry.switch_confirm, yesNoAnswers()))) {
      drawEntry();
      return;
    }
    const opened = await call("edit_open_path", { path });
    if (!opened.ok) {
      showRefusal(opened);
      return;
    }
    showRefusal(null);
    showIssues();
    periodShown = false;
    await refresh();
    onRule();
  }

  function tick() {
    const seconds = Math.floor((Date.now() - startedAt) / 1000);
    elapsed.textContent = (labels.elapsed_prefix || "") + Math.floor(seconds / 60) + ":" +
      String(seconds % 60).padStart(2, "0");
  }

  function running(on) {
    progress.element.hidden = !on;
    form.inert = on;
    clearInterval(timer);
    if (on) {
      startedAt = Date.now();
      tick();
      timer = setInterval(tick, 1000);
      progress.setCancelEnabled(true);
    }
  }

  async function startRun() {
    const settings = { ...view.settings, period_start: start.value.trim(), period_end: end.value.trim(),
      sim_period: simPick.value };
    showIssues();
    showRefusal(null);
    setEnabled(startButton, false);
    setState("starting");
    const answer = await call("run_start", { settings });
    if (!answer.ok) {
      setState("refused");
      if (answer.issues) showIssues(answer.issues);
      showRefusal(answer);
      await refresh();
      return;
    }
    setState("running");
    line.textContent = labels.started;
    progress.update({ phase: labels.started });
    running(true);
  }

  async function cancelRun() {
    if (!(await ask({ body: labels.cancel_confirm }, { okLabel: words("run").stop, cancelLabel: words("run").go_on }))) return;
    const answer = await call("run_cancel");
    if (!answer.ok) {
      reportAnswer(answer);
      return;
    }
    progress.setCancelEnabled(false);
    line.textContent = labels.cancel_requested;
  }

  // The pushed run events: progress and status redraw the bar; a terminal
  // event ends the run and is handed on.
  function onEvent(event) {
    if (event.type === "progress") {
      progress.update({ done: event.done, total: event.total, phase: event.text });
      return;
    }
    if (event.type === "status") {
      progress.update({ done: event.done ?? null, total: event.total ?? null, phase: event.text });
      return;
    }
    running(false);
    setState(event.type === "done" ? "done" : event.type === "cancelled" ? "cancelled" : "error");
    line.replaceChildren(el("span", "", event.text || ""));
    if (event.type === "error" && event.detail) line.append(el("span", "run-detail", event.detail));
    refresh().then(() => onEnd(event));
  }

  rulePick.addEventListener("change", () => switchRule());
  window.trvEvents.listen("run", onEvent);
  // The host's question before the editor's unsaved edits give way to
  // another rule (null until the flow view was read).
  const switchQuestion = () => (entry ? entry.switch_confirm : null);
  return { element, refresh, switchQuestion };
}

// The operation guide: a panel beside the screens that walks through the
// host's steps in order. A step with `next` moves on by its button; a step
// with `todo` waits until a screen reports it done with the page event
// "trv:guide-step" (view.js guideStep: detail {step}). A step reported done
// before the guide reaches it is passed over, and a later step reported
// done moves the guide past the steps between (what no screen can see, such
// as checking a row). `show` opens a step at once (a run's end picks its
// own), and `hint` with `label` fills a step's "{label}". Escape closes it
// as "later" does (no dialog open), the focus going back to where it was
// before it entered the guide. Starting marks the
// guide "seen", quitting "skipped" and the last step "done". It starts by itself when the host answers `auto` and
// the home screen reports its data ready (#home[data-ready="true"], or the
// event "trv:home-ready").

import { call } from "../lib/bridge.js";
import { button } from "../lib/button.js";
import { focusables } from "../lib/keyboard.js";
import { el } from "../lib/view.js";

let panel = null;
let guide = null;
let names = [];
let at = 0;
let labels = {};
let before = null; // the control the focus came from into the guide
// Steps the person has done, whether the guide was showing or not.
const done = new Set();
// The refused run's step ends the guide: the results step is the other way.
const ENDING = new Set(["run-refused"]);

function fill(text, values) {
  return String(text).replace(/\{(\w+)\}/g, (whole, key) => (key in values ? String(values[key]) : whole));
}

function close() {
  if (!panel) return;
  const inside = panel.contains(document.activeElement);
  panel.hidden = true;
  if (!inside) return;
  const shown = document.querySelector("main .screen:not([hidden])");
  const back = before && before.isConnected ? before : shown ? focusables(shown)[0] : null;
  if (back) back.focus();
}

async function mark(state) {
  await call("guide_mark", { state });
}

function draw() {
  const words = guide.common;
  const name = names[at];
  const step = guide.steps[name];
  panel.dataset.step = name;
  const head = el("div", "guide-head");
  head.append(el("span", "guide-badge", words.badge),
    el("span", "guide-progress", fill(words.progress_fmt, { i: at + 1, n: names.length })));
  const body = el("div", "guide-body");
  body.append(el("h2", "guide-title", step.title), el("p", "note", step.body));
  const actions = el("div", "buttons");
  if (step.next) {
    const next = button({ key: "next", label: step.next, kind: "primary", enabled: true }, () => advance());
    next.id = "guide-next";
    actions.append(next);
  } else {
    const todo = el("p", "guide-todo", words.mark_do + " " + fill(step.todo, { label: labels[name] || "" }));
    body.append(todo, el("p", "note", words.mark_wait + " " + words.waiting));
  }
  const later = button({ key: "later", label: words.later, kind: "secondary", enabled: true }, () => close());
  later.id = "guide-later";
  const quit = button({ key: "quit", label: words.quit, kind: "secondary", enabled: true }, () => {
    close();
    mark("skipped");
  });
  quit.id = "guide-quit";
  actions.append(later, quit);
  panel.replaceChildren(head, body, actions);
  panel.hidden = false;
}

function advance() {
  let next = at + 1;
  while (next < names.length && done.has(names[next])) next += 1;
  if (ENDING.has(names[at]) || next >= names.length) {
    close();
    mark("done");
    return;
  }
  at = next;
  draw();
}

export async function startGuide() {
  const answer = await call("guide_view");
  if (!answer.ok) return;
  guide = answer.guide;
  names = Object.keys(guide.steps);
  at = 0;
  if (panel === null) {
    panel = el("aside", "guide panel");
    panel.id = "guide";
    panel.setAttribute("aria-label", guide.common.badge);
    panel.addEventListener("focusin", (e) => {
      if (e.relatedTarget instanceof HTMLElement && !panel.contains(e.relatedTarget)) before = e.relatedTarget;
    });
    document.body.append(panel);
  }
  draw();
  mark("seen");
}

document.addEventListener("keydown", (e) => {
  if (e.key !== "Escape" || e.defaultPrevented || !panel || panel.hidden) return;
  if (document.querySelector("dialog[open]")) return;
  e.preventDefault();
  close();
});

// A screen's report of what the person did.
document.addEventListener("trv:guide-step", (e) => {
  const { step, show, hint, label } = e.detail || {};
  if (hint && label !== undefined) labels[hint] = label;
  if (step) done.add(step);
  if (!panel || panel.hidden || !guide) return;
  if (show && names.includes(show)) {
    at = names.indexOf(show);
    draw();
    return;
  }
  const i = names.indexOf(step);
  if (i >= at) {
    at = i;
    advance();
  } else if (hint === names[at]) {
    draw();
  }
});

// The start by itself: once the home screen reports its data ready.
export async function autoStartGuide() {
  const answer = await call("guide_view");
  if (!answer.ok || !answer.guide.auto) return;
  const home = document.getElementById("home");
  if (home && home.dataset.ready === "true") {
    startGuide();
    return;
  }
  document.addEventListener("trv:home-ready", () => startGuide(), { once: true });
}

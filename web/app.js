// The page frame: the navigation between the screens, the share mask and the
// status line. Each screen is a module of its own exporting
//   mount(section)  once, before it is first shown;
//   show()          on every arrival at the screen (draws from fresh payloads);
//   onMask(mask)    when the share mask toggles while it is shown (the same).
// A hidden screen hears of the mask when it is shown again. The host's words
// of the page's own controls are read first: the frame's are filled in and
// every screen finds its own (lib/words.js) before the first one shows.

import { call, passBackQueryEvents } from "./lib/bridge.js";
import { keepShiftTab } from "./lib/keyboard.js";
import { guideStep, reportAnswer } from "./lib/view.js";
import { loadWords, words } from "./lib/words.js";
import * as home from "./screens/home.js";
import * as editor from "./screens/editor.js";
import * as results from "./screens/results.js";
import * as operate from "./screens/operate.js";
import * as settings from "./screens/settings.js";
import * as rules from "./screens/rules.js";
import * as indexImport from "./screens/index_import.js";
import { autoStartGuide } from "./screens/guide.js";

const SCREENS = { home, editor, results, operate, rules, index: indexImport, settings };
const mounted = new Set();
let current = "";

function show(name) {
  for (const button of document.querySelectorAll("nav.screens button")) {
    if (button.dataset.screen === name) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
  }
  for (const section of document.querySelectorAll("main .screen")) {
    section.hidden = section.dataset.screen !== name;
    if (!section.hidden && !mounted.has(name)) {
      mounted.add(name);
      SCREENS[name].mount(section);
    }
  }
  current = name;
  SCREENS[name].show();
  // The results screen shows the run's flow beside its settings.
  if (name === "results") guideStep("run-flow");
}

async function setMask(on) {
  const answer = await call("set_mask", { flag: on });
  if (!answer.ok) reportAnswer(answer);
  const mask = Boolean(answer.mask);
  document.getElementById("mask-toggle").checked = mask;
  document.body.classList.toggle("masked", mask);
  SCREENS[current].onMask(mask);
}

function labelFrame() {
  const nav = document.querySelector("nav.screens");
  nav.setAttribute("aria-label", words("frame").nav_label);
  for (const button of nav.querySelectorAll("button")) button.textContent = words("frame").nav[button.dataset.screen];
  document.getElementById("mask-label").textContent = words("frame").mask;
}

async function start() {
  passBackQueryEvents();
  keepShiftTab();
  // Without the host's words no screen can be labelled: the failure stays on the status line.
  if (!(await loadWords(reportAnswer))) return;
  labelFrame();
  for (const button of document.querySelectorAll("nav.screens button")) {
    button.addEventListener("click", () => show(button.dataset.screen));
  }
  document.getElementById("mask-toggle").addEventListener("change", (e) => setMask(e.target.checked));
  // The home payload's word on the switch: not offered without a database or while one is built.
  document.addEventListener("trv:mask-offer", (e) => {
    document.getElementById("mask-switch").hidden = !e.detail;
  });
  // A screen that sends the person on to another one.
  document.addEventListener("trv:screen", (e) => show(e.detail));
  show("home");
  autoStartGuide();
}

start();

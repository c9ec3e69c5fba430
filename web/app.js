// The page frame: the navigation between the screens, the share mask and the
// status line. Each screen is a module of its own with mount(section).

import { call, passBackQueryEvents } from "./bridge.js";
import { status } from "./view.js";
import * as home from "./screens/home.js";
import * as editor from "./screens/editor.js";
import * as results from "./screens/results.js";
import * as operate from "./screens/operate.js";
import * as settings from "./screens/settings.js";

const SCREENS = { home, editor, results, operate, settings };
const mounted = new Set();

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
}

async function setMask(on) {
  const answer = await call("set_mask", { flag: on });
  if (!answer.ok) status(answer.message || answer.detail || "");
  document.getElementById("mask-toggle").checked = Boolean(answer.mask);
  document.body.classList.toggle("masked", Boolean(answer.mask));
}

passBackQueryEvents();
for (const button of document.querySelectorAll("nav.screens button")) {
  button.addEventListener("click", () => show(button.dataset.screen));
}
document.getElementById("mask-toggle").addEventListener("change", (e) => setMask(e.target.checked));
show("home");

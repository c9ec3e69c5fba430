// The settings and help screen.

import { el } from "../lib/view.js";

export function mount(section) {
  section.replaceChildren(el("h1", "", "設定"));
}

export function show() {}

export function onMask() {}

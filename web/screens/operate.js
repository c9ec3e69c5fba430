// The operate screen.

import { el } from "../lib/view.js";

export function mount(section) {
  section.replaceChildren(el("h1", "", "当日運用"));
}

export function show() {}

export function onMask() {}

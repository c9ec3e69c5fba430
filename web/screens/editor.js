// The rule editor screen.

import { el } from "../lib/view.js";

export function mount(section) {
  section.replaceChildren(el("h1", "", "ルール作成"));
}

export function show() {}

export function onMask() {}

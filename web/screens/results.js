// The results screen.

import { el } from "../lib/view.js";

export function mount(section) {
  section.replaceChildren(el("h1", "", "検証結果"));
}

export function show() {}

export function onMask() {}

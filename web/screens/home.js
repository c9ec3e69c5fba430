// The home screen. Its element #home carries the home state in data-state
// once the home view is drawn.

import { el } from "../lib/view.js";

export function mount(section) {
  const home = section.querySelector("#home");
  home.replaceChildren(el("h1", "", "ホーム"), el("p", "note", "データの状況はここに表示されます。"));
}

export function show() {}

export function onMask() {}

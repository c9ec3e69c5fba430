// The settings screen.

import { el } from "../view.js";

export function mount(section) {
  section.replaceChildren(el("h1", "", "設定"));
}

// The operate screen.

import { el } from "../view.js";

export function mount(section) {
  section.replaceChildren(el("h1", "", "当日運用"));
}

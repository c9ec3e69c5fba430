// The results screen.

import { el } from "../view.js";

export function mount(section) {
  section.replaceChildren(el("h1", "", "検証結果"));
}

// A progress bar for long work, from the progress that the pushed events
// carry: a host percentage (shown with "%") or a done/total pair (the bar
// only), and the phase text; an unknown amount shows a moving bar. With
// `onCancel` it has a cancel button named `cancelLabel`.

import { button, setEnabled } from "./button.js";
import { el, uniqueId } from "./view.js";

export function progressBar({ onCancel = null, cancelLabel = "" } = {}) {
  const element = el("div", "progress");
  const phase = el("span", "progress-phase");
  phase.id = uniqueId("progress-phase");
  const bar = el("progress", "progress-bar");
  bar.setAttribute("aria-labelledby", phase.id);
  const percent = el("span", "progress-percent");
  const line = el("div", "progress-line");
  line.append(bar, percent);
  element.append(phase, line);
  let cancel = null;
  if (onCancel) {
    cancel = button({ key: "cancel", label: cancelLabel, kind: "secondary", enabled: true }, onCancel);
    line.append(cancel);
  }

  function update({ percent: pct = null, done = null, total = null, phase: words = "" } = {}) {
    phase.textContent = words;
    if (typeof pct === "number") {
      bar.max = 100;
      bar.value = pct;
      percent.textContent = pct + "%";
    } else if (typeof done === "number" && typeof total === "number" && total > 0) {
      bar.max = total;
      bar.value = done;
      percent.textContent = "";
    } else {
      bar.removeAttribute("value");
      percent.textContent = "";
    }
  }

  function setCancelEnabled(enabled, reason = "") {
    if (cancel) setEnabled(cancel, enabled, reason);
  }

  update();
  return { element, update, setCancelEnabled };
}

// A progress bar for long work, from the progress that the pushed events
// carry: a host percentage (shown with "%"), or a done/total pair (the bar,
// with the host's percentage text when it gives one), the phase text and a
// count line below (the host's words of what is done); an unknown amount
// shows a moving bar. `foot` is the line below the bar, for the caller's
// own additions. With `onCancel` it has a cancel button named `cancelLabel`.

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
  const count = el("span", "progress-count");
  const foot = el("div", "progress-foot");
  foot.append(count);
  element.append(phase, line, foot);
  let cancel = null;
  if (onCancel) {
    cancel = button({ key: "cancel", label: cancelLabel, kind: "secondary", enabled: true }, onCancel);
    line.append(cancel);
  }

  function update({ percent: pct = null, done = null, total = null, percentText = "", phase: words = "",
    count: counted = "" } = {}) {
    phase.textContent = words;
    count.textContent = counted;
    if (typeof pct === "number") {
      bar.max = 100;
      bar.value = pct;
      percent.textContent = pct + "%";
    } else if (typeof done === "number" && typeof total === "number" && total > 0) {
      bar.max = total;
      bar.value = done;
      percent.textContent = percentText;
    } else {
      bar.removeAttribute("value");
      percent.textContent = percentText;
    }
  }

  function setCancelEnabled(enabled, reason = "") {
    if (cancel) setEnabled(cancel, enabled, reason);
  }

  update();
  return { element, foot, update, setCancelEnabled };
}

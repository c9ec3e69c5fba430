// The host's words of the page's own controls (page_words), read once at
// start-up before the first screen shows: words(group) answers one group
// of them ({} before they are read). The shared pieces take their labels as
// arguments; the screens pass them on from here.

import { call } from "./bridge.js";

let held = null;

// Reads the words; false when the host gave none (the answer is reported).
export async function loadWords(report) {
  const answer = await call("page_words");
  if (!answer.ok) {
    report(answer);
    return false;
  }
  held = answer.words;
  return true;
}

export function words(group) {
  return (held && held[group]) || {};
}

// The answers of a question that goes on with what was asked.
export function goOnAnswers() {
  return { okLabel: words("confirm").ok, cancelLabel: words("confirm").cancel };
}

// The answers of a yes-or-no question.
export function yesNoAnswers() {
  return { okLabel: words("confirm").yes, cancelLabel: words("confirm").no };
}

// `text` with `note` in parentheses after it.
export function withNote(text, note) {
  return text + words("joiners").paren_open + note + words("joiners").paren_close;
}

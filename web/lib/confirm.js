// The two-step confirmation. A first answer asks for the person's consent in
// one of three shapes; the page asks in its own dialog and, on consent,
// repeats the same call with one flag set:
//   a refusal with a confirm identifier (edit operations)  -> confirm
//   a refusal with needs_confirm, confirm_title and _body  -> overwrite
//   a result with needs_discard (the question is a payload text
//   that the caller passes as `discardText`)               -> discard_edits
// When the person declines, the first answer is returned as it is. The
// dialog's buttons are the caller's words: okLabel and cancelLabel for the
// first two shapes, discardAnswers ({okLabel, cancelLabel}) for the third.

import { call } from "./bridge.js";
import { moveFocus } from "./keyboard.js";
import { el, uniqueId } from "./view.js";

const CONFIRM_IDENTIFIERS = new Set(["UI_TYPE_SWITCH_CONFIRM", "UI_TRANSFORM_SWITCH_CONFIRM"]);

// The flag that a repeated call sets for this answer, or null when the
// answer asks nothing.
export function confirmFlag(answer) {
  if (answer === null || typeof answer !== "object") return null;
  if (answer.ok === false && CONFIRM_IDENTIFIERS.has(answer.identifier)) return "confirm";
  if (answer.ok === false && answer.needs_confirm === true) return "overwrite";
  if (answer.ok === true && answer.needs_discard === true) return "discard_edits";
  return null;
}

// A refusal's message is "IDENTIFIER: text"; the person is asked the text.
function questionText(answer) {
  const message = answer.message || "";
  const prefix = answer.identifier + ": ";
  return message.startsWith(prefix) ? message.slice(prefix.length) : message;
}

function question(answer, flag, discardText) {
  if (flag === "confirm") return { title: "", body: questionText(answer) };
  if (flag === "overwrite") return { title: answer.confirm_title || "", body: answer.confirm_body || "" };
  return { title: "", body: discardText };
}

// `attempt(flags)` makes the call with the extra arguments `flags`: none the
// first time, then the one flag. Answers the last answer.
export async function confirmed(attempt, { discardText = "", okLabel = "", cancelLabel = "", discardAnswers = {} } = {}) {
  const first = await attempt({});
  const flag = confirmFlag(first);
  if (flag === null || (flag === "discard_edits" && !discardText)) return first;
  const labels = flag === "discard_edits" ? discardAnswers : { okLabel, cancelLabel };
  if (!(await ask(question(first, flag, discardText), labels))) return first;
  return attempt({ [flag]: true });
}

// A page call whose flag goes beside its other arguments.
export function confirmedCall(op, args = {}, options = {}) {
  return confirmed((flags) => call(op, { ...args, ...flags }), options);
}

// An edit operation: its flag goes into the operation's own arguments.
export function editOp(op, args = {}, options = {}) {
  return confirmed((flags) => call("edit_op", { op, args: { ...args, ...flags } }), options);
}

// The page's one modal dialog: an optional title, the question, an optional
// text field and the buttons `choices` [{value, label, primary}]. Answers
// the value of the button pressed ("cancel" on Escape); with `input` (the
// field's first text) {value, text}. Enter outside a button presses the
// primary one; focus starts on the field, the button of value `start` (the
// safe answer of a question that destroys) or the primary button, stays
// inside the dialog on Tab and goes back where it was. One dialog at a time.
let queue = Promise.resolve();

function openDialog({ title, body, choices, input, start }) {
  return new Promise((resolve) => {
    const dialog = el("dialog", "dialog");
    const form = el("form");
    form.method = "dialog";
    const heading = el("h2", "dialog-title", title);
    heading.id = uniqueId("dialog-title");
    heading.hidden = !title;
    const text = el("p", "dialog-body", body);
    text.id = uniqueId("dialog-body");
    form.append(heading, text);
    let field = null;
    if (input !== null) {
      field = el("input", "text-input name-input");
      field.type = "text";
      field.value = input;
      field.setAttribute("aria-labelledby", text.id);
      form.append(field);
    }
    const menu = el("menu", "dialog-buttons");
    for (const choice of choices) {
      const b = el("button", "btn " + (choice.primary ? "btn-primary" : "btn-secondary"), choice.label);
      b.value = choice.value;
      menu.append(b);
    }
    form.append(menu);
    dialog.append(form);
    dialog.setAttribute("aria-labelledby", title ? heading.id : text.id);
    dialog.setAttribute("aria-describedby", text.id);
    const primary = choices.find((c) => c.primary) || choices[choices.length - 1];
    dialog.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !(e.target instanceof HTMLButtonElement)) {
        e.preventDefault();
        dialog.close(primary.value);
      } else if (e.code === "Tab") {
        e.preventDefault();
        moveFocus(dialog, e.shiftKey ? -1 : 1);
      }
    });
    const before = document.activeElement;
    dialog.addEventListener("close", () => {
      dialog.remove();
      if (before instanceof HTMLElement) before.focus();
      const value = dialog.returnValue || "cancel";
      resolve(field ? { value, text: field.value } : value);
    }, { once: true });
    document.body.append(dialog);
    dialog.showModal();
    const first = start ? [...menu.children].find((b) => b.value === start) : null;
    (field || first || menu.querySelector(".btn-primary") || menu.lastElementChild).focus();
  });
}

export function choose({ title = "", body = "", choices, input = null, start = null }) {
  const asked = queue.then(() => openDialog({ title, body, choices, input, start }));
  queue = asked.catch(() => {});
  return asked;
}

// A question with two answers, `okLabel` and `cancelLabel`: true when the
// person confirms. With `safe` the focus starts on the cancel answer, so
// that Enter alone does not destroy anything.
export async function ask({ title = "", body = "", safe = false }, { okLabel = "", cancelLabel = "" } = {}) {
  const value = await choose({ title, body, start: safe ? "cancel" : null, choices: [
    { value: "cancel", label: cancelLabel },
    { value: "ok", label: okLabel, primary: true },
  ] });
  return value === "ok";
}

// Asks the host's `question` before the editor's unsaved edits are lost,
// with the yes-or-no `answers` ({okLabel, cancelLabel}): true when there are
// none (`dirty` false) or the person agrees.
export async function mayDiscard(dirty, question, answers) {
  if (!dirty) return true;
  return ask({ body: question }, answers);
}

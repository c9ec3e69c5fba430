// The two-step confirmation. A first answer asks for the person's consent in
// one of three shapes; the page asks in its own dialog and, on consent,
// repeats the same call with one flag set:
//   a refusal with a confirm identifier (edit operations)  -> confirm
//   a refusal with needs_confirm, confirm_title and _body  -> overwrite
//   a result with needs_discard (the question is a payload text
//   that the caller passes as `discardText`)               -> discard_edits
// When the person declines, the first answer is returned as it is.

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
export async function confirmed(attempt, { discardText = "", okLabel, cancelLabel } = {}) {
  const first = await attempt({});
  const flag = confirmFlag(first);
  if (flag === null || (flag === "discard_edits" && !discardText)) return first;
  if (!(await ask(question(first, flag, discardText), { okLabel, cancelLabel }))) return first;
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

// The page's own modal question. Enter (and the confirm button) answers
// true; Escape and the cancel button answer false. Focus starts on the
// confirm button, stays inside the dialog on Tab and goes back where it was.
let dialog = null;
let parts = null;
let queue = Promise.resolve();

function build() {
  dialog = el("dialog", "dialog");
  const form = el("form");
  form.method = "dialog";
  const title = el("h2", "dialog-title");
  title.id = uniqueId("dialog-title");
  const body = el("p", "dialog-body");
  body.id = uniqueId("dialog-body");
  const menu = el("menu", "dialog-buttons");
  const cancel = el("button", "btn btn-secondary");
  cancel.value = "cancel";
  const ok = el("button", "btn btn-primary");
  ok.value = "ok";
  menu.append(cancel, ok);
  form.append(title, body, menu);
  dialog.append(form);
  dialog.setAttribute("aria-describedby", body.id);
  dialog.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !(e.target instanceof HTMLButtonElement)) {
      e.preventDefault();
      dialog.close("ok");
    } else if (e.code === "Tab") {
      e.preventDefault();
      moveFocus(dialog, e.shiftKey ? -1 : 1);
    }
  });
  document.body.append(dialog);
  parts = { title, body, cancel, ok };
}

export function ask({ title = "", body = "" }, { okLabel = "続ける", cancelLabel = "キャンセル" } = {}) {
  const asked = queue.then(
    () =>
      new Promise((resolve) => {
        if (dialog === null) build();
        parts.title.textContent = title;
        parts.title.hidden = !title;
        dialog.setAttribute("aria-labelledby", title ? parts.title.id : parts.body.id);
        parts.body.textContent = body;
        parts.ok.textContent = okLabel;
        parts.cancel.textContent = cancelLabel;
        const before = document.activeElement;
        dialog.returnValue = "";
        dialog.addEventListener(
          "close",
          () => {
            if (before instanceof HTMLElement) before.focus();
            resolve(dialog.returnValue === "ok");
          },
          { once: true },
        );
        dialog.showModal();
        parts.ok.focus();
      }),
  );
  queue = asked;
  return asked;
}

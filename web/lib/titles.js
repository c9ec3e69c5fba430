// A choice cut by its box (a long column name or the hold-out choice at the
// narrowest window) stays readable: a <select> without a title of its own
// carries the chosen option's full text as its tooltip, set when it is
// drawn (choiceTitle), when the pointer or the focus comes to it and on a
// change.

export function choiceTitle(node) {
  if (!(node instanceof HTMLSelectElement)) return;
  if (node.title && node.dataset.choiceTitle !== "true") return;
  const option = node.selectedOptions[0];
  if (option) {
    node.title = option.textContent;
    node.dataset.choiceTitle = "true";
  } else if (node.dataset.choiceTitle === "true") {
    node.removeAttribute("title");
  }
}

export function titleChoices() {
  for (const type of ["mouseover", "focusin", "change"]) {
    document.addEventListener(type, (e) => choiceTitle(e.target), true);
  }
}

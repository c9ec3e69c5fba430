// Labelled fields: a label that names the field's control, the control (or
// a wrap of it), notes below it and the host's issues of the field. The
// issues come with the field as a list, or later in one line that the
// field keeps (hidden while it has none) for a form that stays drawn.

import { el, uniqueId } from "./view.js";

// `body`: what stands below the label (the control itself unless given).
// `notes`: texts (each a note line; empty ones left out) or nodes of the
// caller's own. `issues`: the host's issues [{message, severity, code}],
// drawn now; `issueLine`: the line of issues that come later (see
// showIssues). `key`: the field's name, as data-field. The issues describe
// the control. Answers {row, label, issue} (issue: the list, the line or
// null).
export function field(labelText, control, { body = control, notes = [], issues = [], issueLine = false,
  key = "" } = {}) {
  const row = el("div", "field");
  if (key) row.dataset.field = key;
  const label = el("label", "field-label", labelText);
  control.id = control.id || uniqueId("field");
  label.htmlFor = control.id;
  row.append(label, body);
  for (const note of notes) {
    if (note) row.append(typeof note === "string" ? el("p", "note", note) : note);
  }
  const issue = issueLine ? el("p", "field-issue") : issueList(issues);
  if (issue) {
    issue.id = uniqueId("issue");
    issue.hidden = issueLine;
    control.setAttribute("aria-describedby", issue.id);
    row.append(issue);
  }
  return { row, label, issue };
}

// The host's issues [{message, severity, code}] as lines, or null when none.
export function issueList(issues) {
  if (!issues || issues.length === 0) return null;
  const list = el("ul", "issues");
  for (const issue of issues) {
    const item = el("li", "issue issue-" + (issue.severity || "error"), issue.message);
    if (issue.code) item.dataset.code = issue.code;
    list.append(item);
  }
  return list;
}

// Writes `messages` into a field's issue line, one after another; none
// hides it.
export function showIssues(line, messages) {
  line.textContent = messages.join(" / ");
  line.hidden = messages.length === 0;
}

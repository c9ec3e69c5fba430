// Tables of host rows. The paged one takes its rows a page at a time from
// `load(page)`, which answers the shape of a host page:
//   {columns: [{key, label}], rows: [{<key>: text}], page, total_pages}
// (or a refusal, which leaves the shown page as it was). Cells show the
// host's texts as they are.

import { button, setEnabled } from "./button.js";
import { el, reportAnswer } from "./view.js";

// The table of `rows` under `columns` ({key, label}): `cellClass(key)` the
// class of a column's cells, `decorate(tr, row)` the row's own class and
// data, `tail(row)` a last cell of the row's own (under an empty header).
function rowsTable(columns, rows, cellClass, { decorate = () => {}, tail = null } = {}) {
  const t = el("table", "table");
  const head = el("tr");
  for (const c of columns) {
    const th = el("th", cellClass(c.key), c.label);
    th.scope = "col";
    head.append(th);
  }
  if (tail) head.append(el("th", "actions"));
  const thead = el("thead");
  thead.append(head);
  const body = el("tbody");
  for (const row of rows) {
    const tr = el("tr");
    decorate(tr, row);
    for (const c of columns) tr.append(el("td", cellClass(c.key), String(row[c.key] ?? "")));
    if (tail) tr.append(tail(row));
    body.append(tr);
  }
  t.append(thead, body);
  return t;
}

// The whole table of `rows` under `columns` ({key, label}); `numeric`: keys of
// the columns aligned to the right. A row with a race_id carries it as
// data-race-id.
export function plainTable(columns, rows, numeric = []) {
  return rowsTable(columns, rows, (key) => (numeric.includes(key) ? "num" : ""), {
    decorate: (tr, row) => {
      if (row.race_id) tr.dataset.raceId = row.race_id;
    },
  });
}

// `numeric`: keys of the columns aligned to the right. `links`: column key
// to a function of (cell text, row) that a press of the cell runs (the cell
// is then a button, reached by Tab).
export function pagedTable({ load, caption = "", numeric = [], links = {}, onRefusal = reportAnswer }) {
  const element = el("div", "paged-table");
  const scroll = el("div", "table-scroll");
  const table = el("table", "table");
  if (caption) table.append(el("caption", "", caption));
  const head = el("thead");
  const body = el("tbody");
  table.append(head, body);
  scroll.append(table);

  const pager = el("nav", "pager");
  pager.setAttribute("aria-label", "ページ");
  const prev = button({ key: "prev", label: "前へ", kind: "secondary", enabled: false }, () => show(page - 1));
  const next = button({ key: "next", label: "次へ", kind: "secondary", enabled: false }, () => show(page + 1));
  const where = el("span", "pager-where");
  where.setAttribute("aria-live", "polite");
  pager.append(prev, where, next);
  element.append(scroll, pager);

  let page = 1;
  let columnKeys = "";

  function drawColumns(columns) {
    const keys = JSON.stringify(columns);
    if (keys === columnKeys) return;
    columnKeys = keys;
    const tr = el("tr");
    for (const column of columns) {
      const th = el("th", numeric.includes(column.key) ? "num" : "", column.label);
      th.scope = "col";
      th.dataset.key = column.key;
      tr.append(th);
    }
    head.replaceChildren(tr);
  }

  async function show(wanted = page) {
    const answer = await load(wanted);
    if (answer.ok === false) {
      onRefusal(answer);
      return answer;
    }
    drawColumns(answer.columns);
    // Each row is a copy of one empty row with its cells filled: a page can
    // hold a thousand rows, and copying is much cheaper than making cells.
    const blank = el("tr");
    for (const column of answer.columns) {
      const td = el("td", numeric.includes(column.key) ? "num" : "");
      td.dataset.key = column.key;
      blank.append(td);
    }
    const rows = document.createDocumentFragment();
    for (const row of answer.rows) {
      const tr = blank.cloneNode(true);
      let td = tr.firstChild;
      for (const column of answer.columns) {
        const value = String(row[column.key] ?? "");
        const link = links[column.key];
        if (link) {
          const press = el("button", "link", value);
          press.type = "button";
          press.addEventListener("click", () => link(value, row));
          td.append(press);
        } else if (value) {
          td.textContent = value;
        }
        td = td.nextSibling;
      }
      rows.append(tr);
    }
    body.replaceChildren(rows);
    page = answer.page;
    where.textContent = answer.page + " / " + answer.total_pages;
    setEnabled(prev, answer.page > 1);
    setEnabled(next, answer.page < answer.total_pages);
    return answer;
  }

  return { element, show };
}

// `load` over rows the page already holds, cut like a host page (at least
// one page; a page number out of range goes to the nearer end).
export function localPages(columns, rows, pageSize) {
  return async (wanted) => {
    const total = Math.max(1, Math.ceil(rows.length / pageSize));
    const page = Math.min(Math.max(1, wanted), total);
    return { columns, rows: rows.slice((page - 1) * pageSize, page * pageSize), page, total_pages: total };
  };
}

// A table of host rows shown whole, each row with its buttons at the end:
// `columns` [{key, label}], `cellClass` column key to the class of its
// cells, `buttons(row)` the row's buttons, `decorate(tr, row)` the row's own
// class and data.
export function actionTable({ columns, rows, cellClass = {}, buttons, decorate = () => {} }) {
  const scroll = el("div", "table-scroll");
  scroll.append(rowsTable(columns, rows, (key) => cellClass[key] || "", {
    decorate,
    tail: (row) => {
      const cell = el("td", "actions");
      const group = el("div", "buttons");
      group.append(...buttons(row));
      cell.append(group);
      return cell;
    },
  }));
  return scroll;
}

// Tables of host rows. The paged one takes its rows a page at a time from
// `load(page)`, which answers the shape of a host page:
//   {columns: [{key, label}], rows: [{<key>: text}], page, total_pages}
// (or a refusal, which leaves the shown page as it was). Cells show the
// host's texts as they are.

import { button, setEnabled } from "./button.js";
import { svgEl } from "./chart.js";
import { el, reportAnswer } from "./view.js";

// The whole table of `rows` under `columns` ({key, label}), each cell the
// row's text of its column (or its node: a control of the page's) unless
// `fill` writes it. Options:
//   className  the table's class
//   caption    a caption over the rows (none when null)
//   cellClass  column key to the class of its header and cells
//   rowHead    the key of the column whose cells head their rows
//   fill       (cell, row, key): writes a cell of the body itself
//   decorate   (tr, row): the row's own class and data
//   tail       (row): a last cell of the row's own, under an empty header
export function rowsTable(columns, rows, { className = "table", caption = null, cellClass = () => "", rowHead = null,
  fill = null, decorate = () => {}, tail = null } = {}) {
  const t = el("table", className);
  if (caption !== null) t.append(el("caption", "", caption));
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
    for (const c of columns) {
      const cell = el(c.key === rowHead ? "th" : "td", cellClass(c.key));
      if (c.key === rowHead) cell.scope = "row";
      if (fill) fill(cell, row, c.key);
      else if (row[c.key] instanceof Node) cell.append(row[c.key]);
      else cell.textContent = String(row[c.key] ?? "");
      tr.append(cell);
    }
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
  return rowsTable(columns, rows, {
    cellClass: (key) => (numeric.includes(key) ? "num" : ""),
    decorate: (tr, row) => {
      if (row.race_id) tr.dataset.raceId = row.race_id;
    },
  });
}

// Rows added and dropped together by a windowed body (even, so that the
// stripes keep their rows), and the first guess of a row's height.
const BLOCK = 12;
const ROW_GUESS = 28;

// The body of a long table inside its own scrolling box, drawn windowed:
// only the blocks of rows in and near the box's view exist, the rows above
// and below stand as two spacers of their height (measured once drawn,
// else guessed from the rows measured). A page of a thousand rows then
// costs what a screenful does. The view keeps its place when a block's
// measured height differs from its guess. Unless the rows are one Tab stop
// (`roving`: the keys move within them, through reveal), Tab from the last
// (or Shift+Tab from the first) drawn row draws the next block first, so
// every row is reached. `placed(lostFocus)` hears of each change of the
// rows drawn, and whether the focus was on a row that went.
function windowedBody(scroll, body, { roving = false, placed = () => {} } = {}) {
  let rows = [];
  let makeRow = null;
  let fillRow = null;
  let heights = []; // per block, null until measured
  let guess = ROW_GUESS;
  let drawn = new Map(); // block -> its row elements
  let spare = []; // rows of the page before, to be filled in where they stand
  let from = 0;
  let to = 0;
  let width = 0;
  let frame = 0;
  const blocks = () => Math.ceil(rows.length / BLOCK);
  const rowsOf = (b) => Math.min(BLOCK, rows.length - b * BLOCK);
  const heightOf = (b) => heights[b] ?? rowsOf(b) * guess;

  // The spacers' heights are SVG presentation attributes: no inline style.
  const spacer = () => {
    const tr = el("tr", "spacer");
    tr.setAttribute("aria-hidden", "true");
    const td = el("td");
    const fill = svgEl("svg", { width: 1, height: 0 }, "spacer-fill");
    td.append(fill);
    tr.append(td);
    return { tr, td, fill };
  };
  const above = spacer();
  const below = spacer();

  const top = (node) => node.getBoundingClientRect().top;
  const shown = () => scroll.getClientRects().length > 0 && scroll.clientHeight > 0;

  // The blocks that meet the view and half a view's height on each side
  // (while hidden: the first two).
  function wanted() {
    const n = blocks();
    if (!shown()) return [0, Math.min(n, 2)];
    const view = scroll.clientHeight;
    const start = top(body) - top(scroll) + scroll.scrollTop;
    const low = scroll.scrollTop - view / 2;
    const high = scroll.scrollTop + view * 1.5;
    let at = start;
    let first = n;
    let last = 0;
    for (let b = 0; b < n; b += 1) {
      const h = heightOf(b);
      if (at + h > low && at < high) {
        first = Math.min(first, b);
        last = b + 1;
      }
      at += h;
    }
    return first < last ? [first, last] : [Math.max(0, n - 1), n];
  }

  // The rows of block `b`: spare rows filled in (they stand right after
  // the upper spacer, and a new page is drawn from its top), else new ones.
  function rowsFor(b) {
    const nodes = [];
    const made = [];
    for (let i = b * BLOCK; i < b * BLOCK + rowsOf(b); i += 1) {
      const tr = spare.length ? fillRow(spare.shift(), rows[i], i) : makeRow(rows[i], i);
      if (tr.parentNode !== body) made.push(tr);
      nodes.push(tr);
    }
    return { nodes, made };
  }

  // Draws blocks [first, last), keeping the rows already drawn there.
  function place(first, last) {
    if (first === from && last === to) return false;
    if (first > 0) dropSpare();
    const focused = body.contains(document.activeElement);
    // The first row in view, to keep in place.
    let anchor = null;
    let anchorTop = 0;
    if (shown()) {
      const edge = top(scroll);
      for (const [, nodes] of [...drawn].sort((a, b) => a[0] - b[0])) {
        const hit = nodes.find((tr) => tr.getBoundingClientRect().bottom > edge);
        if (hit) {
          anchor = hit;
          anchorTop = top(hit);
          break;
        }
      }
    }
    for (const [b, nodes] of drawn) {
      if (b >= first && b < last) continue;
      for (const tr of nodes) tr.remove();
      drawn.delete(b);
    }
    for (let b = first; b < last; b += 1) {
      if (drawn.has(b)) continue;
      const { nodes, made } = rowsFor(b);
      let next = below.tr;
      for (let k = b + 1; k < last; k += 1) {
        if (drawn.has(k)) {
          next = drawn.get(k)[0];
          break;
        }
      }
      if (made.length) {
        const part = document.createDocumentFragment();
        part.append(...made);
        body.insertBefore(part, next);
      }
      drawn.set(b, nodes);
    }
    dropSpare();
    from = first;
    to = last;
    if (shown()) {
      // A drawn block is as tall as from its first row to what follows it.
      let sum = 0;
      let count = 0;
      for (let b = first; b < last; b += 1) {
        const after = b + 1 < last ? drawn.get(b + 1)[0] : below.tr;
        heights[b] = top(after) - top(drawn.get(b)[0]);
        sum += heights[b];
        count += rowsOf(b);
      }
      if (count) guess = sum / count;
    }
    let h = 0;
    for (let b = 0; b < first; b += 1) h += heightOf(b);
    above.fill.setAttribute("height", String(Math.round(h)));
    h = 0;
    for (let b = last; b < blocks(); b += 1) h += heightOf(b);
    below.fill.setAttribute("height", String(Math.round(h)));
    if (anchor && anchor.isConnected) scroll.scrollTop += top(anchor) - anchorTop;
    placed(focused && !body.contains(document.activeElement));
    return true;
  }

  function dropSpare() {
    for (const tr of spare) tr.remove();
    spare = [];
  }

  // Settles on the blocks the view wants (a few passes: a measured block
  // changes what the view meets).
  function update() {
    frame = 0;
    // Hidden, the rows drawn stay as they are (and where they were).
    if (!shown() && drawn.size) return;
    for (let pass = 0; pass < 4; pass += 1) {
      const [first, last] = wanted();
      if (!place(first, last)) break;
    }
  }
  const later = () => {
    if (frame === 0) frame = requestAnimationFrame(update);
  };

  scroll.addEventListener("scroll", later, { passive: true });
  // Another width wraps rows otherwise: every height is measured again.
  new ResizeObserver(() => {
    if (!shown()) return;
    if (scroll.clientWidth !== width) {
      width = scroll.clientWidth;
      heights = heights.map(() => null);
      from = to = 0;
    }
    later();
  }).observe(scroll);
  body.addEventListener("keydown", (e) => {
    if (e.key !== "Tab" || roving) return;
    const tr = e.target.closest("tr[data-row]");
    if (!tr) return;
    const b = Math.floor(Number(tr.dataset.row) / BLOCK);
    if (!e.shiftKey && b === to - 1 && to < blocks()) place(from, to + 1);
    if (e.shiftKey && b === from && from > 0) place(from - 1, to);
  });

  return {
    // Draws the block of row `i` (with the blocks between when it borders
    // the drawn ones, else where the view is moved to it).
    reveal(i) {
      const b = Math.floor(i / BLOCK);
      if (b >= from && b < to) return;
      if (b === to) place(from, to + 1);
      else if (b === from - 1) place(from - 1, to);
      else {
        let at = top(body) - top(scroll) + scroll.scrollTop;
        for (let k = 0; k < b; k += 1) at += heightOf(k);
        scroll.scrollTop = at;
        update();
        if (b < from || b >= to) place(b, b + 1);
      }
    },
    // Draws `list` from its top: `make(row, i)` makes the row of list[i]
    // under `columns` columns, `fill(tr, row, i)` fills a row of the list
    // before with it (null: rows of another shape, none is kept). The rows
    // drawn stay and take the new texts: a new page then costs no new
    // elements and no new style, only the layout of its texts.
    draw(list, columns, make, fill) {
      rows = list;
      makeRow = make;
      fillRow = fill;
      above.td.colSpan = columns;
      below.td.colSpan = columns;
      heights = new Array(blocks()).fill(null);
      spare = fill ? [...drawn].sort((x, y) => x[0] - y[0]).flatMap(([, nodes]) => nodes) : [];
      if (!fill) body.replaceChildren(above.tr, below.tr);
      drawn = new Map();
      from = to = 0;
      above.fill.setAttribute("height", "0");
      below.fill.setAttribute("height", "0");
      scroll.scrollTop = 0;
      update();
      // An empty page places no block: the rows before go all the same.
      dropSpare();
    },
  };
}

// `numeric`: keys of the columns aligned to the right. `links`: column key
// to a function of (cell text, row) that a press of the cell runs (the cell
// is then a button, reached by Tab). `windowed`: the rows scroll in a box
// of their own and only those near its view are drawn (for long pages; the
// columns then take their widths from the style sheet, not the rows).
// `pager`: the pager's words {label, prev, next}. `roving`: the links are
// one Tab stop, the one last focused (at first the first row's); the arrow
// keys move between them (Up and Down a row, Left and Right a link of the
// row), Home and End to the page's first and last row, Page Up and Page
// Down ten rows.
export function pagedTable({ load, pager: words, caption = "", numeric = [], links = {}, onRefusal = reportAnswer,
  windowed = false, roving = false }) {
  const element = el("div", "paged-table");
  const scroll = el("div", windowed ? "table-scroll windowed" : "table-scroll");
  const table = el("table", windowed ? "table windowed" : "table");
  if (caption) table.append(el("caption", "", caption));
  const head = el("thead");
  const body = el("tbody");
  table.append(head, body);
  scroll.append(table);

  const pager = el("nav", "pager");
  pager.setAttribute("aria-label", words.label);
  const prev = button({ key: "prev", label: words.prev, kind: "secondary", enabled: false }, () => show(page - 1));
  const next = button({ key: "next", label: words.next, kind: "secondary", enabled: false }, () => show(page + 1));
  const where = el("span", "pager-where");
  where.setAttribute("aria-live", "polite");
  pager.append(prev, where, next);
  element.append(scroll, pager);

  let page = 1;
  let columnKeys = "";
  let count = 0; // rows of the page shown
  let linkKeys = []; // the link columns, in order
  let stop = { row: 0, key: null }; // the links' Tab stop
  const rowWindow = windowed ? windowedBody(scroll, body, { roving, placed: (lost) => settleStop(lost) }) : null;
  // The host row each drawn row shows: one listener serves every link.
  const rowOf = new WeakMap();
  body.addEventListener("click", (e) => {
    const press = e.target.closest("button.link");
    if (!press || !body.contains(press)) return;
    const link = links[press.parentElement.dataset.key];
    if (link) link(press.textContent, rowOf.get(press.closest("tr")));
  });

  const pressOf = (row, key) => body.querySelector('tr[data-row="' + row + '"] td[data-key="' + CSS.escape(key) +
    '"] button.link');
  // One link of the drawn rows stands for the stop when its own row is not
  // drawn; a focus lost with a row that went goes to it.
  function settleStop(lost = false) {
    if (!roving) return;
    let stand = stop.key === null ? null : pressOf(stop.row, stop.key);
    if (!stand) stand = body.querySelector('button.link[tabindex="0"]') || body.querySelector("button.link");
    for (const press of body.querySelectorAll('button.link[tabindex="0"]')) if (press !== stand) press.tabIndex = -1;
    if (stand) {
      stand.tabIndex = 0;
      if (lost) stand.focus({ preventScroll: true });
    }
  }
  // The link of `row` (a row of the page) in column `key` takes the focus,
  // drawn first and scrolled into view.
  function goTo(row, key) {
    if (rowWindow) rowWindow.reveal(row);
    const press = pressOf(row, key);
    if (!press) return;
    stop = { row, key };
    settleStop();
    press.focus({ preventScroll: true });
    const tr = press.closest("tr");
    if (!rowWindow) {
      tr.scrollIntoView({ block: "nearest" });
      return;
    }
    // Within the box, clear of the header that stays over it.
    const view = scroll.getBoundingClientRect();
    const under = head.getBoundingClientRect().bottom;
    const at = tr.getBoundingClientRect();
    if (at.top < under) scroll.scrollTop -= under - at.top;
    else if (at.bottom > view.bottom) scroll.scrollTop += at.bottom - view.bottom;
  }
  if (roving) {
    body.addEventListener("focusin", (e) => {
      const press = e.target.closest("button.link");
      if (!press) return;
      stop = { row: Number(press.closest("tr").dataset.row), key: press.parentElement.dataset.key };
      settleStop();
    });
    body.addEventListener("keydown", (e) => {
      const press = e.target.closest("button.link");
      if (!press || e.altKey || e.ctrlKey || e.metaKey) return;
      const row = Number(press.closest("tr").dataset.row);
      const key = press.parentElement.dataset.key;
      const side = linkKeys.indexOf(key) + (e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0);
      const rows = { ArrowDown: row + 1, ArrowUp: row - 1, Home: 0, End: count - 1, PageDown: row + 10, PageUp: row - 10 };
      if (e.key in rows) {
        e.preventDefault();
        goTo(Math.max(0, Math.min(count - 1, rows[e.key])), key);
      } else if ((e.key === "ArrowRight" || e.key === "ArrowLeft") && linkKeys[side]) {
        e.preventDefault();
        goTo(row, linkKeys[side]);
      }
    });
  }

  // The header of `columns`; false when it was already drawn.
  function drawColumns(columns) {
    const keys = JSON.stringify(columns);
    if (keys === columnKeys) return false;
    columnKeys = keys;
    const tr = el("tr");
    for (const column of columns) {
      const th = el("th", numeric.includes(column.key) ? "num" : "", column.label);
      th.scope = "col";
      th.dataset.key = column.key;
      tr.append(th);
    }
    head.replaceChildren(tr);
    return true;
  }

  async function show(wanted = page) {
    const answer = await load(wanted);
    if (answer.ok === false) {
      onRefusal(answer);
      return answer;
    }
    const columns = answer.columns;
    // A new page's stop is its first row; the focus on a row stays on the rows.
    const inside = body.contains(document.activeElement);
    linkKeys = columns.map((c) => c.key).filter((key) => links[key]);
    stop = { row: 0, key: linkKeys[0] ?? null };
    count = answer.rows.length;
    const sameColumns = !drawColumns(columns);
    // Each new row is a copy of one empty row: a page can hold a thousand
    // rows, and copying is much cheaper than making cells.
    const blank = el("tr");
    for (const column of columns) {
      const td = el("td", numeric.includes(column.key) ? "num" : "");
      td.dataset.key = column.key;
      if (links[column.key]) {
        const press = el("button", "link");
        press.type = "button";
        if (roving) press.tabIndex = -1;
        td.append(press);
      }
      blank.append(td);
    }
    // Writes the texts of `row` into `tr`, a row of these columns.
    const fillRow = (tr, row, i) => {
      tr.dataset.row = String(i);
      if (rowWindow) tr.setAttribute("aria-rowindex", String(i + 2));
      rowOf.set(tr, row);
      let td = tr.firstChild;
      for (const column of columns) {
        const value = String(row[column.key] ?? "");
        // A link's text is its button's; a text already there is rewritten.
        const box = links[column.key] ? td.firstChild : td;
        const node = box.firstChild;
        if (value && node && node.nodeType === Node.TEXT_NODE && !node.nextSibling) node.data = value;
        else box.textContent = value;
        if (roving && box !== td) box.tabIndex = i === stop.row && column.key === stop.key ? 0 : -1;
        td = td.nextSibling;
      }
      return tr;
    };
    const makeRow = (row, i) => fillRow(blank.cloneNode(true), row, i);
    if (rowWindow) {
      // Assistive technology hears of every row, drawn or not.
      table.setAttribute("aria-rowcount", String(answer.rows.length + 1));
      rowWindow.draw(answer.rows, columns.length, makeRow, sameColumns ? fillRow : null);
    } else {
      const rows = document.createDocumentFragment();
      answer.rows.forEach((row, i) => rows.append(makeRow(row, i)));
      body.replaceChildren(rows);
    }
    settleStop();
    if (roving && inside && stop.key !== null) goTo(0, stop.key);
    page = answer.page;
    where.textContent = answer.page + " / " + answer.total_pages;
    setEnabled(prev, answer.page > 1);
    setEnabled(next, answer.page < answer.total_pages);
    return answer;
  }

  // The focus on the links' stop.
  function focusStop() {
    const press = body.querySelector('button.link[tabindex="0"]');
    if (press) press.focus({ preventScroll: true });
    return Boolean(press);
  }

  return { element, show, focus: focusStop };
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
  scroll.append(rowsTable(columns, rows, {
    cellClass: (key) => cellClass[key] || "",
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

// The detail tab of the results screen: the bet rows a page at a time, with
// the pager, narrowed to the races of an analysis cell or of one race (a
// click on its race id, or Enter on it); the note the page passed shows
// above the list. The race ids are one Tab stop, the arrow keys move
// between them.

import { button } from "../lib/button.js";
import { call } from "../lib/bridge.js";
import { focusLost } from "../lib/focus.js";
import { pagedTable } from "../lib/table.js";
import { el } from "../lib/view.js";
import { words } from "../lib/words.js";

const NUMERIC = ["bet_priority", "stake_yen", "return_yen", "odds_used_x10", "sv_ratio", "sv_pool"];

export function detailTab() {
  const element = el("div", "detail");
  element.id = "detail";
  const head = el("div", "detail-head");
  const note = el("p", "drill-note");
  note.id = "detail-drill";
  // Its button hidden, the focus goes to the list's race ids.
  const back = button({ key: "detail_all", label: words("detail").all, kind: "secondary", enabled: true },
    () => narrow(null, "").then(() => {
      if (focusLost()) table.focus();
    }));
  back.hidden = true;
  head.append(note, back);
  const svNote = el("p", "note");
  let narrowing = { race_ids: null, drill_note: "" };

  const table = pagedTable({
    pager: words("pager"),
    numeric: NUMERIC,
    // A page holds up to a thousand rows: only those near the view are
    // drawn, and their race ids are one Tab stop.
    windowed: true,
    roving: true,
    // A race id narrows the list to that race.
    links: { race_id: (id) => (narrowing.race_ids ? null : narrow([id], id)) },
    load: async (page) => {
      const answer = await call("results_detail", { page_no: page, ...narrowing });
      if (!answer.ok) return answer;
      const d = answer.detail;
      svNote.textContent = d.sv_note;
      note.textContent = d.drill_note;
      return { columns: d.columns, rows: d.rows, page: d.page, total_pages: d.total_pages };
    },
  });
  // The pager above the rows: Tab reaches it before a page of race ids.
  table.element.prepend(table.element.querySelector(".pager"));
  element.append(head, table.element, svNote);

  function narrow(raceIds, drillNote) {
    narrowing = { race_ids: raceIds, drill_note: drillNote };
    back.hidden = raceIds === null;
    head.hidden = raceIds === null;
    return table.show(1);
  }

  return { element, show: (page) => table.show(page), narrow, focus: () => table.focus() };
}

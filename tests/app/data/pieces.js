// The shared pieces of the page over fixed payloads, mounted into the
// running page in place of the screens (tests/app/page_pieces_test.cpp
// serves this file as web/test/pieces.js beside the real page).

import { buttonRow } from "../lib/button.js";
import { barChart, drawdownBand, fitted, heatClass, histogram, lineChart, ring } from "../lib/chart.js";
import { confirmedCall, editOp } from "../lib/confirm.js";
import { progressBar } from "../lib/progress.js";
import { localPages, pagedTable } from "../lib/table.js";
import { el, yen } from "../lib/view.js";

const REASON = "手順1の確認が済むと開始できます";
const BUTTONS = [
  { key: "fetch", label: "最新開催データを取得", kind: "primary", enabled: true, reason: "" },
  { key: "setup_race", label: "レース情報のみ", kind: "secondary", enabled: false, reason: REASON },
  { key: "setup_all", label: "レース情報と調教", kind: "secondary", enabled: false, reason: REASON },
];

const COLUMNS = [
  { key: "race_id", label: "レースID" },
  { key: "date", label: "日付" },
  { key: "bet_type", label: "券種" },
  { key: "stake_yen", label: "購入額" },
  { key: "return_yen", label: "払戻額" },
];
// 23 rows: race ids 2024010601 to 2024010623.
const ROWS = Array.from({ length: 23 }, (_, i) => ({
  race_id: "20240106" + String(i + 1).padStart(2, "0"),
  date: "2024-01-06",
  bet_type: "単勝",
  stake_yen: "1,000円",
  return_yen: i % 3 ? "0円" : "2,340円",
}));

// An equity curve of 60 races with its hold-out boundary after race 45.
const EQUITY = Array.from({ length: 60 }, (_, i) => [i + 1, Math.round(3000 * Math.sin(i / 6) + 180 * i - 1500)]);
const BOUNDARY = 45;
const MONTHS = Array.from({ length: 12 }, (_, i) => "2023-" + String(i + 1).padStart(2, "0"));
const MONTHLY = [4200, -1800, 950, -3200, 6100, 0, -700, 2500, -4100, 3300, 1200, -2600];
// 21 bins of 500 yen from -5,000 yen, counts about a peak at -1,000 yen.
const BINS = Array.from({ length: 21 }, (_, i) => {
  const lo = -5000 + 500 * i;
  return [lo, lo + 499, Math.round(40 * Math.exp(-((i - 8) ** 2) / 12))];
});
const SHARES = [
  { share_bp: 4210, title: "芝 42.1%" },
  { share_bp: 2630, title: "ダート 26.3%" },
  { share_bp: 1580, title: "障害 15.8%" },
  { share_bp: 990, title: "その他 9.9%" },
  { share_bp: 590, title: "値なし 5.9%", className: "mute" },
];
const HEAT = [
  ["1番人気", 6200, "62.0%"], ["2番人気", 8450, "84.5%"], ["3番人気", 10000, "100.0%"],
  ["4番人気", 12800, "128.0%"], ["5番人気", 16500, "165.0%"],
];
const PAYLOAD = { mask: false, mask_text: "＊＊＊" };
// The words the pieces take from their caller (the page passes the host's).
const PAGER = { label: "ページ", prev: "前へ", next: "次へ" };
const GO_ON = { okLabel: "続ける", cancelLabel: "キャンセル" };
const YES_NO = { okLabel: "はい", cancelLabel: "いいえ" };

function card(title, ...children) {
  const node = el("section", "piece-card");
  node.append(el("h2", "", title), ...children);
  return node;
}

let pending = Promise.resolve(null);
const seen = { pressed: [], cancelled: 0 };

// The three shapes of the two-step confirmation, started from a test.
function begin(shape) {
  if (shape === "confirm") pending = editOp("score_switch_column", { tid: "t1", col: "prev_course_code" }, GO_ON);
  if (shape === "overwrite") pending = confirmedCall("index_inspect", { csv_path: "/data/idx.csv" }, GO_ON);
  if (shape === "discard") {
    const discardText = "保存していない変更があります。開き替えますか？";
    pending = confirmedCall("manage_open_result", { path: "/data/r.json" }, { discardText, discardAnswers: YES_NO });
  }
}

export async function mount() {
  const root = el("div", "pieces");

  const note = el("input");
  note.id = "pieces-note";
  note.setAttribute("aria-label", "メモ");
  root.append(card("ボタン", buttonRow(BUTTONS, (key) => seen.pressed.push(key)), note));

  const table = pagedTable({ load: localPages(COLUMNS, ROWS, 10), pager: PAGER, numeric: ["stake_yen", "return_yen"] });
  table.element.id = "pieces-table";
  await table.show(1);
  root.append(card("表", table.element));

  const progress = progressBar({ onCancel: () => (seen.cancelled += 1), cancelLabel: GO_ON.cancelLabel });
  progress.update({ percent: 42, phase: "レース情報を取り込み中" });
  progress.element.id = "pieces-progress";
  root.append(card("進み具合", progress.element));

  const format = (v) => yen(v, PAYLOAD);
  const chart = (title, draw) => card(title, fitted(el("div"), draw));
  root.append(
    chart("資産曲線", (width) => lineChart({
      series: [
        { points: EQUITY.slice(0, BOUNDARY) },
        { points: EQUITY.slice(BOUNDARY - 1), className: "series-2" },
      ],
      band: { points: drawdownBand(EQUITY) },
      markers: [{ x: BOUNDARY, label: "シミュレーション期間" }],
      xLabels: EQUITY.map(([x]) => ({ x, text: MONTHS[Math.floor((x - 1) / 5)] })),
      format,
      label: "資産曲線",
      width,
    })),
    chart("月別収支", (width) => {
      const bars = MONTHLY.map((value, i) => ({ label: MONTHS[i], value }));
      return barChart({ bars, format, label: "月別収支", width });
    }),
    chart("収支の分布", (width) => histogram({ bins: BINS, format, label: "収支の分布", width })),
  );

  const heat = el("table", "table heat-row");
  const tr = el("tr");
  for (const [label, bp, words] of HEAT) {
    const td = el("td", heatClass(bp, 10000, 6000) + " num");
    td.append(el("div", "", label), el("div", "", words));
    tr.append(td);
  }
  heat.append(tr);
  const shares = el("div", "ring-row");
  shares.append(ring({ segments: SHARES, centre: "1,234レース", label: "トラック別" }), heat);
  const wide = card("構成と色分け", shares);
  wide.classList.add("wide");
  root.append(wide);

  const style = el("link");
  style.rel = "stylesheet";
  style.href = "test/pieces.css";
  const loaded = new Promise((resolve) => style.addEventListener("load", resolve, { once: true }));
  document.head.append(style);
  await loaded;
  const main = document.querySelector("main");
  main.replaceChildren(root);
  window.__pieces = { begin, settled: () => pending, seen };
  return true;
}

// The flow diagram: the population card, the five stage nodes with the
// races each kept, a connector before each node with the races it dropped,
// and the terminal card with the result, drawn as one SVG chain from top to
// bottom. Every text is the payload's; the page writes only the one-line
// counts ("label count") from the labels and numbers it is given.

import { svgEl, svgText } from "../lib/chart.js";
import { countText, DASH } from "../lib/view.js";
import { words as pageWords } from "../lib/words.js";

const ROW = 46; // height of a card
const GAP = 34; // height of a connector
const FONT = 12;
const PAD = 10;
const LINE = 17; // from one text line of a card to the next

// A card of text lines (the first in bold) with a number on the right; its height.
function card(svg, y, width, lines, right, className) {
  const shown = lines.filter(Boolean);
  const height = Math.max(ROW, 12 + shown.length * LINE);
  const group = svgEl("g", {}, "flow-card " + className);
  group.append(svgEl("rect", { x: 0.5, y: y + 0.5, width: width - 1, height: height - 1, rx: 6 }));
  shown.forEach((words, i) => {
    group.append(svgText(PAD, y + 19 + i * LINE, words, i === 0 ? "flow-head" : "flow-desc", "start"));
  });
  if (right) group.append(svgText(width - PAD, y + 19, right, "flow-count", "end"));
  svg.append(group);
  return height;
}

// A drop record as its one-line count.
function dropLine(d) {
  return "count" in d ? d.label + " " + countText(d.count) : d.label;
}

// The diagram of a flow payload, `width` CSS pixels wide.
export function flowDiagram(flow, width) {
  const stages = flow.stages || [];
  const drops = flow.drops || [];
  const connectors = stages.map((stage) => drops.filter((d) => d.between === stage.between));
  const gaps = connectors.map((c) => Math.max(GAP, 14 + c.length * (FONT + 4)));
  const svg = svgEl("svg", { role: "img" }, "chart flow-diagram");
  const population = flow.population || {};
  const terminal = flow.terminal || {};
  svg.setAttribute("aria-label", stages.map((s) => s.name + " " + countText(s.count)).join(pageWords("joiners").list));

  const cardWidth = width;
  const body = svgEl("g");
  let y = 0;
  y += card(body, y, cardWidth, [population.period ?? DASH, population.warmup_note || ""],
    countText(population.count), "flow-population");
  const mid = Math.round(cardWidth / 3);
  const connector = (gap, lines) => {
    const line = svgEl("g", {}, "flow-connector");
    line.append(svgEl("line", { x1: mid, y1: y, x2: mid, y2: y + gap - 6 }));
    line.append(svgEl("path", { d: "M" + (mid - 5) + " " + (y + gap - 9) + "L" + mid + " " + (y + gap - 1) + "L" +
      (mid + 5) + " " + (y + gap - 9) + "Z" }));
    lines.forEach(([words, dropped], k) => {
      const className = dropped ? "flow-drop dropped" : "flow-drop";
      line.append(svgText(mid + 14, y + 16 + k * (FONT + 4), words, className, "start"));
    });
    body.append(line);
    y += gap;
  };
  stages.forEach((stage, i) => {
    connector(gaps[i], connectors[i].map((d) => [dropLine(d), d.count > 0]));
    y += card(body, y, cardWidth, [stage.no + "  " + stage.name, stage.desc], countText(stage.count),
      "flow-stage flow-" + stage.kind);
  });
  connector(GAP, []);
  const counts = terminal.n_bets === null || terminal.n_bets === undefined ? "" :
    [terminal.n_hit, terminal.n_decided, terminal.n_bets].map(countText).join(" / ");
  y += card(body, y, cardWidth, [
    (terminal.recovery_label || "") + " " + (terminal.recovery ?? DASH), terminal.judgment || "",
    terminal.interval || "",
  ], counts, "flow-terminal");
  svg.setAttribute("viewBox", "0 0 " + width + " " + (y + 1));
  svg.append(body);
  return svg;
}

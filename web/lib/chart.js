// SVG charts drawn from payload numbers through the DOM. Each chart is an
// <svg> with a viewBox, so it stays crisp at any size; `width` and `height`
// are its size in CSS pixels, at which its labels have their size (`fitted`
// redraws a chart at the width of its box). The geometry is set as
// presentation attributes and the colours come from classes in style.css
// (both themes). Labels are payload texts, or numbers formatted by the
// caller's `format` (amounts: yen).

const NS = "http://www.w3.org/2000/svg";
const FONT = 11; // label size in CSS pixels at the chart's own size
const PAD = 8;
const BOTTOM = FONT + PAD * 2; // room for the x labels

export function svgEl(tag, attrs = {}, className = "") {
  const node = document.createElementNS(NS, tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, String(value));
  if (className) node.setAttribute("class", className);
  return node;
}

// Per fitted box, its drawing at a width.
const fits = new WeakMap();

// Draws `draw(width)` into `box` at the box's width, and again whenever
// that width changes, so that the labels keep their size. A box without a
// width yet (a hidden screen) is drawn once it gets one. A width change
// is drawn in the next frame (a change of layout inside the observer's
// callback would be a resize loop); a new box is drawn by fitNow.
export function fitted(box, draw) {
  let drawn = 0;
  let frame = 0;
  const at = (width) => {
    if (width <= 0 || width === drawn) return;
    drawn = width;
    box.replaceChildren(draw(width));
  };
  fits.set(box, at);
  new ResizeObserver(() => {
    if (frame === 0) {
      frame = requestAnimationFrame(() => {
        frame = 0;
        at(Math.floor(box.clientWidth));
      });
    }
  }).observe(box);
  return box;
}

// Draws the fitted charts of `boxes` (in the document) now, at their
// widths read all at once: the redraw that made them is then done when it
// returns, not a frame later.
export function fitNow(boxes) {
  const shown = [...boxes].filter((box) => fits.has(box));
  const widths = shown.map((box) => Math.floor(box.clientWidth));
  shown.forEach((box, i) => fits.get(box)(widths[i]));
}

function frame(width, height, label, className) {
  const svg = svgEl("svg", { viewBox: "0 0 " + width + " " + height, role: "img" }, "chart " + className);
  if (label) svg.setAttribute("aria-label", label);
  return svg;
}

// A text at (x, y), centred on x unless `anchor` says otherwise.
export function svgText(x, y, words, className = "", anchor = "middle") {
  const node = svgEl("text", { x: fix(x), y: fix(y), "text-anchor": anchor }, className);
  node.textContent = words;
  return node;
}

function titled(node, words) {
  const title = svgEl("title");
  title.textContent = words;
  node.append(title);
  return node;
}

// Math.min and Math.max over long lists (no argument spreading).
function least(values) {
  return values.reduce((a, b) => (b < a ? b : a));
}
function most(values) {
  return values.reduce((a, b) => (b > a ? b : a));
}

// Coordinates with two decimals keep the markup short.
function fix(v) {
  return Math.round(v * 100) / 100;
}

// The drawn width of a label, estimated: wide (CJK) characters take a full
// em, the others about 0.6 of it.
function textWidth(words) {
  let em = 0;
  for (const ch of String(words)) em += ch.codePointAt(0) > 0x2000 ? 1 : 0.6;
  return em * FONT;
}

// A value range widened to round whole steps (1, 2 or 5 times a power of
// ten, at least 1) and its tick values.
function niceScale(lo, hi, count = 4) {
  if (!(hi > lo)) hi = lo + 1;
  const raw = (hi - lo) / count;
  const power = 10 ** Math.floor(Math.log10(raw));
  const step = Math.max(1, [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw));
  const first = Math.floor(lo / step);
  const last = Math.ceil(hi / step);
  const ticks = [];
  for (let k = first; k <= last; k += 1) ticks.push(k * step);
  return { lo: first * step, hi: last * step, ticks };
}

// Keeps the labels [{x (px), text}] that do not run into the one before.
function thin(labels) {
  const kept = [];
  let end = -Infinity;
  for (const label of labels) {
    const half = textWidth(label.text) / 2;
    if (label.x - half < end + PAD) continue;
    kept.push(label);
    end = label.x + half;
  }
  return kept;
}

function line(x1, y1, x2, y2, className = "") {
  return svgEl("line", { x1: fix(x1), y1: fix(y1), x2: fix(x2), y2: fix(y2) }, className);
}

function rect(x, y, width, height, className) {
  return svgEl("rect", { x: fix(x), y: fix(y), width: fix(Math.max(0, width)), height: fix(Math.max(0, height)) },
    className);
}

// The plot area of a chart of `width` and `height` and its y scale drawn as
// grid lines at `ticks` with their labels by `format`; `share(v)` places a
// value from 0 (the bottom) to 1 (the top).
function valueAxis(svg, width, height, ticks, share, format, labelled) {
  const left = labelled ? most(ticks.map((t) => textWidth(format(t)))) + PAD * 2 : PAD;
  const plot = { left, right: width - PAD, top: PAD + FONT / 2, bottom: height - BOTTOM };
  const y = (v) => plot.bottom - share(v) * (plot.bottom - plot.top);
  const grid = svgEl("g", {}, "chart-grid");
  const labels = svgEl("g", {}, "chart-label");
  for (const t of ticks) {
    grid.append(line(plot.left, y(t), plot.right, y(t), t === 0 ? "chart-zero" : ""));
    if (labelled) labels.append(svgText(plot.left - PAD, y(t) + FONT / 3, format(t), "", "end"));
  }
  svg.append(grid, labels);
  return { plot, y };
}

// The same over the values `lo` to `hi` on a linear scale. The values are
// whole (yen, counts), and so are the ticks.
function yAxis(svg, width, height, lo, hi, format, labelled = true) {
  const scale = niceScale(lo, hi);
  return valueAxis(svg, width, height, scale.ticks, (v) => (v - scale.lo) / (scale.hi - scale.lo), format, labelled);
}

// The same over counts from 0 to `top` on a logarithmic scale of 1 + count,
// ticked at 0 and the powers of ten.
function logAxis(svg, width, height, top, format) {
  const ticks = [0, 1];
  while (ticks[ticks.length - 1] < top) ticks.push(ticks[ticks.length - 1] * 10);
  const end = Math.log10(1 + ticks[ticks.length - 1]);
  return valueAxis(svg, width, height, ticks, (v) => Math.log10(1 + v) / end, format, true);
}

// Labels [{x (px), text}] each moved inside the chart's width.
function inside(labels, plot) {
  const width = plot.right + PAD;
  return labels.map((label) => {
    const half = textWidth(label.text) / 2;
    return { x: Math.min(Math.max(label.x, half), width - half), text: label.text };
  });
}

// Every k-th of the labels counted from the `from`-th, k the first of
// `steps` at which none runs into the next (the last step when none fits);
// `ends` keeps the first and the last label too, before any other.
function regular(labels, { from = 0, steps = [1, 2, 3, 4, 5, 6, 10, 12, 20], ends = false } = {}) {
  const last = labels.length - 1;
  const grid = (k) => labels.filter((_, i) => (i - from) % k === 0 && !(ends && (i === 0 || i === last)));
  const k = steps.find((step) => thin(grid(step)).length === grid(step).length) ?? steps[steps.length - 1];
  if (!ends || labels.length < 2) return thin(grid(k));
  const right = labels[last];
  const kept = thin([labels[0], ...grid(k)]).filter((l) => l.x + textWidth(l.text) / 2 + PAD <= right.x -
    textWidth(right.text) / 2);
  return [...kept, right];
}

// The x labels below the plot, each inside the chart's width, then thinned
// by `pick` (by default: each that runs into the one before goes).
function xLabelRow(svg, labels, plot, pick = thin) {
  const row = svgEl("g", {}, "chart-label");
  for (const label of pick(inside(labels, plot))) row.append(svgText(label.x, plot.bottom + FONT + PAD / 2, label.text));
  svg.append(row);
}

function pathOf(points) {
  let d = "";
  let pen = false;
  for (const [x, y] of points) {
    if (y === null || y === undefined) {
      pen = false;
      continue;
    }
    d += (pen ? "L" : "M") + fix(x) + " " + fix(y);
    pen = true;
  }
  return d;
}

// A line chart of points [x, y] (a null y breaks the line):
//   series   [{points, className}]
//   band     {points: [[x, upper, lower]], className}, drawn beneath the
//            series (a drawdown: the running peak over the curve)
//   markers  [{x, label, className}], vertical lines (a hold-out boundary)
//   dots     [{x, y, label, className}], marked points (the drawdown's deepest)
//   xLabels  [{x, text}], thinned to fit
//   yLabels  false: the value scale without its labels (masked amounts)
export function lineChart({
  series = [], band = null, markers = [], dots = [], xLabels = [], format = String, label = "", width = 480,
  height = 240, yLabels = true,
}) {
  const svg = frame(width, height, label, "line-chart");
  const xs = [];
  const ys = [0];
  for (const s of series) {
    for (const [x, y] of s.points) {
      xs.push(x);
      if (y !== null && y !== undefined) ys.push(y);
    }
  }
  if (band) {
    for (const [x, upper, lower] of band.points) {
      xs.push(x);
      ys.push(upper, lower);
    }
  }
  for (const m of markers) xs.push(m.x);
  const x0 = xs.length ? least(xs) : 0;
  const x1 = xs.length ? most(xs) : 1;
  const { plot, y } = yAxis(svg, width, height, least(ys), most(ys), yLabels ? format : () => "", yLabels);
  const x = (v) => plot.left + ((v - x0) / (x1 > x0 ? x1 - x0 : 1)) * (plot.right - plot.left);
  if (band && band.points.length) {
    const upper = band.points.map(([bx, u]) => [x(bx), y(u)]);
    const lower = band.points.map(([bx, , l]) => [x(bx), y(l)]).reverse();
    const d = pathOf(upper) + pathOf(lower).replace(/^M/, "L") + "Z";
    svg.append(svgEl("path", { d }, "chart-band " + (band.className || "")));
  }
  for (const s of series) {
    const points = s.points.map(([px, py]) => [x(px), py === null || py === undefined ? null : y(py)]);
    svg.append(svgEl("path", { d: pathOf(points), fill: "none" }, "chart-line " + (s.className || "")));
  }
  for (const m of markers) {
    const mx = x(m.x);
    const group = svgEl("g", {}, "chart-marker " + (m.className || ""));
    group.append(line(mx, plot.top, mx, plot.bottom));
    if (m.label) {
      // On the side of the line with more room.
      const left = mx > (plot.left + plot.right) / 2;
      const at = mx + (left ? -PAD / 2 : PAD / 2);
      group.append(svgText(at, plot.top + FONT, m.label, "chart-marker-label", left ? "end" : "start"));
    }
    svg.append(group);
  }
  for (const d of dots) {
    const dot = svgEl("circle", { cx: fix(x(d.x)), cy: fix(y(d.y)), r: 4 }, "chart-dot " + (d.className || ""));
    svg.append(d.label ? titled(dot, d.label) : dot);
  }
  xLabelRow(svg, xLabels.map((l) => ({ x: x(l.x), text: l.text })), plot);
  return svg;
}

// The drawdown band of points [x, y]: [x, running peak, y] (the peak starts
// at `start`, the level before the first point).
export function drawdownBand(points, start = 0) {
  let peak = start;
  return points.map(([x, y]) => {
    peak = Math.max(peak, y);
    return [x, peak, y];
  });
}

// Bars of signed values [{label, value}] about the zero line: positive ones
// up (bar-pos), negative ones down (bar-neg). The x labels are every k-th
// from the `labelFrom`-th, k the first of `labelSteps` that fits; the value
// scale goes without labels when `yLabels` is false (masked amounts).
export function barChart({ bars = [], format = String, label = "", width = 480, height = 200, labelFrom = 0,
  labelSteps = undefined, yLabels = true }) {
  const svg = frame(width, height, label, "bar-chart");
  const values = bars.map((b) => b.value);
  const { plot, y } = yAxis(svg, width, height, least([0, ...values]), most([0, ...values]), format, yLabels);
  const slot = (plot.right - plot.left) / Math.max(1, bars.length);
  const group = svgEl("g");
  bars.forEach((b, i) => {
    const bar = rect(plot.left + slot * (i + 0.15), y(Math.max(0, b.value)), slot * 0.7, Math.abs(y(b.value) - y(0)),
      b.value < 0 ? "bar-neg" : "bar-pos");
    group.append(titled(bar, b.label + " " + format(b.value)));
  });
  svg.append(group);
  xLabelRow(svg, bars.map((b, i) => ({ x: plot.left + slot * (i + 0.5), text: b.label })), plot,
    (labels) => regular(labels, { from: labelFrom, steps: labelSteps }));
  return svg;
}

// A histogram of bins [lower edge, upper edge, count], side by side; bins at
// or below zero take bar-neg, at or above it bar-pos, one across it bar-mid.
// `least` and `most`, the smallest and largest value counted, leave out the
// bins beyond them and label the two ends, where the outer edges would lie
// past every value. The counts stand on a logarithmic scale (of 1 + count,
// by `countFormat`), so that a bin of one beside one of thousands shows. The
// x labels are the ends and every k-th edge from zero, k as small as fits.
export function histogram({ bins = [], least = null, most: top = null, format = String, countFormat = String,
  label = "", width = 480, height = 200 }) {
  const svg = frame(width, height, label, "histogram");
  const shown = bins.filter(([lo, hi]) => (least === null || hi > least) && (top === null || lo <= top));
  const { plot, y } = logAxis(svg, width, height, most([1, ...shown.map((b) => b[2])]), countFormat);
  const slot = (plot.right - plot.left) / Math.max(1, shown.length);
  const group = svgEl("g");
  shown.forEach(([lo, hi, count], i) => {
    const kind = lo >= 0 ? "bar-pos" : hi <= 0 ? "bar-neg" : "bar-mid";
    const from = i === 0 && least !== null ? Math.max(lo, least) : lo;
    const to = i === shown.length - 1 && top !== null ? Math.min(hi, top) : hi;
    const bar = rect(plot.left + slot * i + 0.5, y(count), slot - 1, y(0) - y(count), kind);
    group.append(titled(bar, format(from) + " – " + format(to) + ": " + countFormat(count)));
  });
  svg.append(group);
  if (!shown.length) return svg;
  const values = shown.map(([lo]) => lo);
  values.push(shown[shown.length - 1][1]);
  if (least !== null) values[0] = Math.max(values[0], least);
  if (top !== null) values[values.length - 1] = Math.min(values[values.length - 1], top);
  const edges = values.map((v, i) => ({ x: plot.left + slot * i, text: format(v) }));
  const zero = values.indexOf(0);
  xLabelRow(svg, edges, plot, (labels) => regular(labels, { from: Math.max(0, zero), ends: true }));
  return svg;
}

// Bars of counts, one per bin side by side from the bottom of the plot,
// over a count scale on the left (labels by `countFormat`), and rates over
// them as dots on a scale of their own, from 0 to `rateTop` (a higher rate
// stands at the top, a range reaching past it is cut there):
//   bins       [{n, title, tick, className, lit}]; `tick` labels every
//              `tickEvery`-th bin below the bars (thinned to fit); `lit`
//              [from, to] in fractions of the bar's width: that part of it
//              drawn over in `litClass`, or null
//   dots       [{rates (per bin, null for none), r, className, ranges,
//              rangeClass}], drawn in this order over each bin's bar;
//              `ranges` (per bin [low, high] or null) as a vertical line
//              with end caps beneath the dot
//   level      {rate, className, text, textClass}: a line across the plot
//              at one rate (an average), in front of the bars, its text at
//              the right end; or null
//   span       {from, to, className} in bins (fractions of one too): a bar
//              below the labels under that stretch, or null
//   marker     {at, className} in bins: a vertical line across the plot
//              (a threshold), or null
export function binChart({ bins = [], dots = [], level = null, rateTop = 1, span = null, marker = null,
  tickEvery = 1, countFormat = String, litClass = "", className = "", label = "", width = 720, height = 230 }) {
  const top = FONT * 2; // room for the dots of the highest rates
  const bottom = 34; // the labels and the span
  const svg = frame(width, height, label, "bin-chart " + className);
  const plotH = height - top - bottom;
  const scale = niceScale(0, most([1, ...bins.map((b) => b.n)]));
  const left = most(scale.ticks.map((t) => textWidth(countFormat(t)))) + PAD * 2;
  const right = width - PAD;
  const step = (right - left) / Math.max(1, bins.length);
  const yCount = (n) => top + plotH - (n / scale.hi) * plotH;
  const yRate = (rate) => top + plotH - (Math.min(rate, rateTop) / rateTop) * plotH;
  const has = (v) => v !== null && v !== undefined;
  // A few dozen shapes: their coordinates need no rounding to keep the
  // markup short.
  const grid = svgEl("g", {}, "chart-grid");
  const counts = svgEl("g", {}, "chart-label");
  for (const t of scale.ticks) {
    grid.append(line(left, yCount(t), right, yCount(t), t === 0 ? "chart-zero" : ""));
    counts.append(svgText(left - PAD, yCount(t) + FONT / 3, countFormat(t), "", "end"));
  }
  svg.append(grid, counts);
  const bars = svgEl("g");
  const ticks = [];
  bins.forEach((b, k) => {
    const x = left + k * step;
    const w = Math.max(1, step - 4);
    const h = yCount(0) - yCount(b.n);
    const bar = svgEl("rect", { x: x + 2, y: yCount(b.n), width: w, height: h, "data-bin": k }, b.className);
    bars.append(titled(bar, b.title));
    if (b.lit && litClass) {
      const [from, to] = b.lit;
      const part = { x: x + 2 + from * w, y: yCount(b.n), width: Math.max(0, (to - from) * w), height: h, "data-bin": k };
      bars.append(titled(svgEl("rect", part, litClass), b.title));
    }
    if (k % tickEvery === 0) ticks.push({ x: x + step / 2, text: b.tick });
  });
  svg.append(bars);
  if (marker) {
    const x = left + marker.at * step;
    svg.append(line(x, top - FONT / 2, x, top + plotH, marker.className));
  }
  if (level && has(level.rate)) {
    const y = yRate(level.rate);
    svg.append(line(left, y, right, y, level.className));
    if (level.text) svg.append(svgText(right, y - 4, level.text, level.textClass || "", "end"));
  }
  for (const d of dots) {
    const group = svgEl("g");
    bins.forEach((b, k) => {
      const cx = left + k * step + step / 2;
      const range = d.ranges && d.ranges[k];
      if (range) {
        const [y0, y1] = [yRate(range[0]), yRate(range[1])];
        const cap = Math.min(4, step / 4);
        group.append(line(cx, y0, cx, y1, d.rangeClass), line(cx - cap, y0, cx + cap, y0, d.rangeClass));
        if (range[1] <= rateTop) group.append(line(cx - cap, y1, cx + cap, y1, d.rangeClass));
      }
      if (has(d.rates[k])) group.append(svgEl("circle", { cx, cy: yRate(d.rates[k]), r: d.r }, d.className));
    });
    svg.append(group);
  }
  const row = svgEl("g", {}, "chart-label");
  for (const tick of thin(ticks)) row.append(svgText(tick.x, height - bottom + 14, tick.text));
  svg.append(row);
  if (span) {
    const x0 = left + span.from * step;
    const x1 = left + span.to * step;
    svg.append(svgEl("rect", { x: x0, y: height - bottom + 20, width: Math.max(2, x1 - x0), height: 6 }, span.className));
  }
  return svg;
}

// A share ring: segments [{share_bp, className, title}] around the circle
// from the top, clockwise, each as long as its share (10000 is the whole
// ring); `centre` is a payload text in the middle.
export function ring({ segments = [], centre = "", label = "", size = 160 }) {
  const svg = frame(size, size, label, "ring");
  const c = size / 2;
  const r = size / 2 - size * 0.1;
  // Two half arcs from the top, clockwise.
  const half = "A" + r + " " + r + " 0 1 1 ";
  const circle = "M" + c + " " + (c - r) + half + c + " " + (c + r) + half + c + " " + (c - r);
  const width = size * 0.16;
  svg.append(svgEl("path", { d: circle, fill: "none", "stroke-width": fix(width) }, "ring-track"));
  let start = 0;
  segments.forEach((s, i) => {
    if (s.share_bp > 0) {
      const arc = svgEl("path", {
        d: circle, fill: "none", "stroke-width": fix(width), pathLength: 10000,
        "stroke-dasharray": s.share_bp + " " + 10000, "stroke-dashoffset": -start,
      }, "ring-segment " + (s.className || "cat-" + ((i % 8) + 1)));
      svg.append(s.title ? titled(arc, s.title) : arc);
    }
    start += s.share_bp;
  });
  if (centre) {
    const words = svgText(c, c, centre, "ring-centre");
    words.setAttribute("dominant-baseline", "central");
    svg.append(words);
  }
  return svg;
}

// The colour class of a heat-map cell (an HTML cell or an SVG shape): the
// value's distance from `centre` in four equal parts of `span`, above
// (heat-p1 .. heat-p4) or below (heat-n1 .. heat-n4); heat-0 at the centre,
// heat-none without a value.
export function heatClass(value, centre = 0, span = 1) {
  if (value === null || value === undefined) return "heat heat-none";
  const d = (value - centre) / span;
  const level = Math.min(4, Math.ceil(Math.abs(d) * 4));
  if (level === 0) return "heat heat-0";
  return "heat heat-" + (d > 0 ? "p" : "n") + level;
}

// Draws a figure ({"data": [traces], "layout": {...}}) as SVG: scatter and line, bar, histogram,
// box, pie and heat map traces on one pair of axes, with title, ticks and legend.
(function () {
  "use strict";
  var NS = "http://www.w3.org/2000/svg";
  var PALETTE = ["#845EEE", "#55B685", "#E9A23B", "#DA5597", "#52B3D0", "#7f7f7f", "#bcbd22", "#17becf"];
  var DTYPES = { f8: Float64Array, f4: Float32Array, i4: Int32Array, i2: Int16Array, i1: Int8Array, u4: Uint32Array, u2: Uint16Array, u1: Uint8Array };

  function s(tag, attrs, parent) {
    var el = document.createElementNS(NS, tag);
    Object.keys(attrs || {}).forEach(function (k) { if (attrs[k] !== undefined && attrs[k] !== null) el.setAttribute(k, attrs[k]); });
    if (parent) parent.appendChild(el);
    return el;
  }

  // Arrays may come as plain lists or as {"dtype", "bdata"} (base64 of little-endian values).
  function arr(v) {
    if (v === null || v === undefined) return null;
    if (Array.isArray(v)) return v;
    if (typeof v === "object" && v.bdata && v.dtype) {
      var bin = atob(v.bdata), buf = new ArrayBuffer(bin.length), bytes = new Uint8Array(buf);
      for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      if (v.dtype === "i8" || v.dtype === "u8") {
        var dv = new DataView(buf), out = [];
        for (var j = 0; j < bin.length; j += 8) out.push(Number(v.dtype === "i8" ? dv.getBigInt64(j, true) : dv.getBigUint64(j, true)));
        return out;
      }
      var T = DTYPES[v.dtype];
      return T ? Array.prototype.slice.call(new T(buf)) : null;
    }
    return null;
  }

  function text(t) { if (!t) return ""; return typeof t === "object" ? (t.text || "") : String(t); }
  function num(v) { return typeof v === "number" ? v : (v !== null && v !== "" && !isNaN(Number(v)) ? Number(v) : NaN); }

  function ticks(lo, hi, count) {
    if (!(hi > lo)) { hi = lo + 1; }
    var step = Math.pow(10, Math.floor(Math.log10((hi - lo) / count)));
    var err = (hi - lo) / count / step;
    step *= err >= 7.5 ? 10 : err >= 3.5 ? 5 : err >= 1.5 ? 2 : 1;
    var out = [];
    for (var v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) out.push(+v.toFixed(10));
    return out;
  }

  function fmt(v) {
    var a = Math.abs(v);
    if (a >= 1e9) return (v / 1e9).toFixed(1).replace(/\.0$/, "") + "B";
    if (a >= 1e6) return (v / 1e6).toFixed(1).replace(/\.0$/, "") + "M";
    if (a >= 1e4) return (v / 1e3).toFixed(1).replace(/\.0$/, "") + "k";
    return String(+v.toFixed(4));
  }

  // The width of a text as the graph's 12px sans-serif draws it.
  var measureContext = null;
  function measure(t) {
    if (measureContext === null) {
      try { measureContext = document.createElement("canvas").getContext("2d") || false; } catch (e) { measureContext = false; }
      if (measureContext) measureContext.font = "12px sans-serif";
    }
    return measureContext ? measureContext.measureText(String(t)).width : 7 * String(t).length;
  }

  // A text as lines of whole words, each within `width` where its words allow.
  function wrap(t, width) {
    var lines = [];
    String(t).split(/\s+/).filter(Boolean).forEach(function (w) {
      var last = lines.length - 1;
      if (last >= 0 && measure(lines[last] + " " + w) <= width) lines[last] += " " + w;
      else lines.push(w);
    });
    return lines.length ? lines : [String(t)];
  }

  function widest(lines) { return lines.reduce(function (n, l) { return Math.max(n, measure(l)); }, 0); }

  // A text of one or more lines, 14px apart, the block centred on the anchor's line when `centred`.
  var LINE = 14;
  function lines(attrs, parts, parent, centred) {
    var el = s("text", attrs, parent);
    if (parts.length === 1) { el.textContent = parts[0]; return el; }
    parts.forEach(function (part, i) {
      var dy = i ? LINE : (centred ? -(parts.length - 1) * LINE / 2 : 0);
      s("tspan", { x: attrs.x, dy: dy }, el).textContent = part;
    });
    return el;
  }

  function quantile(sorted, q) {
    var pos = (sorted.length - 1) * q, lo = Math.floor(pos), hi = Math.ceil(pos);
    return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - lo);
  }

  function draw(el, figure) {
    el.innerHTML = "";
    var layout = figure.layout || {}, data = (figure.data || []).filter(function (t) { return t && t.visible !== false; });
    var tmpl = (layout.template && layout.template.layout) || {};
    var colors = layout.colorway || tmpl.colorway || PALETTE;
    var W = el.clientWidth || layout.width || 900, H = layout.height || (el.style.height ? el.clientHeight : 0) || 450;
    var svg = s("svg", { width: "100%", viewBox: "0 0 " + W + " " + H, "font-family": "sans-serif", "font-size": 12 }, el);
    svg.style.display = "block";
    s("rect", { x: 0, y: 0, width: W, height: H, fill: layout.paper_bgcolor || tmpl.paper_bgcolor || "#ffffff" }, svg);
    var title = text(layout.title);
    var top = title ? 44 : 20, left = 60, right = 20, bottom = 50;
    if (title) s("text", { x: left, y: 26, "font-size": 16, fill: "#222" }, svg).textContent = title;

    var pies = data.filter(function (t) { return t.type === "pie"; });
    if (pies.length) {
      var t = pies[0], values = (arr(t.values) || []).map(num), labels = arr(t.labels) || values.map(function (_, i) { return i; });
      var total = values.reduce(function (a, b) { return a + (b > 0 ? b : 0); }, 0) || 1;
      var cx = W / 2, cy = top + (H - top - 20) / 2, r = Math.max(10, Math.min(W, H - top - 20) / 2 - 10), ir = r * (t.hole || 0), a0 = -Math.PI / 2;
      values.forEach(function (v, i) {
        if (!(v > 0)) return;
        var a1 = a0 + 2 * Math.PI * v / total, big = a1 - a0 > Math.PI ? 1 : 0;
        var p = "M" + (cx + ir * Math.cos(a0)) + " " + (cy + ir * Math.sin(a0)) + "L" + (cx + r * Math.cos(a0)) + " " + (cy + r * Math.sin(a0)) +
          "A" + r + " " + r + " 0 " + big + " 1 " + (cx + r * Math.cos(a1)) + " " + (cy + r * Math.sin(a1)) +
          "L" + (cx + ir * Math.cos(a1)) + " " + (cy + ir * Math.sin(a1)) + (ir ? "A" + ir + " " + ir + " 0 " + big + " 0 " + (cx + ir * Math.cos(a0)) + " " + (cy + ir * Math.sin(a0)) : "") + "Z";
        s("path", { d: p, fill: colors[i % colors.length], stroke: "#fff" }, svg);
        var mid = (a0 + a1) / 2;
        if (v / total > 0.04) s("text", { x: cx + r * 0.7 * Math.cos(mid), y: cy + r * 0.7 * Math.sin(mid), "text-anchor": "middle", fill: "#fff" }, svg).textContent = String(labels[i]);
        a0 = a1;
      });
      return;
    }

    // A figure of horizontal bars is drawn on its side: the categories (its y) down the left, the
    // values (its x) along the bottom. Each series keeps its positions in x and its values in y,
    // whichever way they are drawn.
    var horizontal = data.some(function (t) { return t.type === "bar"; }) &&
      data.every(function (t) { return t.type !== "bar" || t.orientation === "h"; });
    var series = [], categorical = false;
    data.forEach(function (t, i) {
      var type = t.type || "scatter", color = (t.marker && typeof t.marker.color === "string" && t.marker.color) || (t.line && t.line.color) || colors[i % colors.length];
      var x = arr(t.x), y = arr(t.y), z = arr(t.z);
      if (horizontal && type !== "histogram" && type !== "box" && type !== "heatmap") { var tmp = x; x = y; y = tmp; }
      if (type === "histogram") {
        var vals = (x || y || []).map(num).filter(isFinite), lo = Math.min.apply(null, vals), hi = Math.max.apply(null, vals);
        var n = Math.min(t.nbinsx || 20, Math.max(1, vals.length)), w = (hi - lo) / n || 1, counts = new Array(n).fill(0);
        vals.forEach(function (v) { counts[Math.min(n - 1, Math.floor((v - lo) / w))]++; });
        x = counts.map(function (_, k) { return lo + w * (k + 0.5); }); y = counts; type = "bar";
      }
      if (type === "box") {
        var ys = (y || x || []).map(num).filter(isFinite).sort(function (a, b) { return a - b; });
        series.push({ type: "box", name: t.name, color: color, x: [t.name || "trace " + i], stats: ys.length ? [ys[0], quantile(ys, 0.25), quantile(ys, 0.5), quantile(ys, 0.75), ys[ys.length - 1]] : null });
        categorical = true;
        return;
      }
      if (type === "heatmap") { series.push({ type: "heatmap", z: z || [], x: x, y: y, name: t.name }); return; }
      if (!x && y) x = y.map(function (_, k) { return k; });
      x = x || []; y = y || [];
      if (x.some(function (v) { return isNaN(num(v)); })) categorical = true;
      series.push({ type: type, name: t.name, color: color, x: x, y: y.map(num), mode: t.mode || (x.length > 20 ? "lines" : "lines+markers") });
    });

    var cats = [];
    if (categorical || series.some(function (q) { return q.type === "bar"; }) && series.every(function (q) { return q.type === "heatmap" || q.x.every(function (v) { return typeof v === "string"; }); })) {
      categorical = true;
      series.forEach(function (q) { (q.x || []).forEach(function (v) { if (cats.indexOf(String(v)) < 0) cats.push(String(v)); }); });
    }
    // Every category's name is written whole: on one line where it fits, else on lines of whole
    // words, else (under upright bars) turned to run down from the axis; the plot gives way to it.
    var xaxis = layout.xaxis || {}, yaxis = layout.yaxis || {};
    var catLines = null, turned = false, catEvery = 1;
    var labelled = categorical && !series.some(function (q) { return q.type === "heatmap"; });
    if (labelled && horizontal) {
      var room = Math.max(40, W / 3 - (text(yaxis.title) ? 34 : 14));
      catLines = cats.map(function (c) { return measure(c) <= room ? [c] : wrap(c, room); });
      var tallest = catLines.reduce(function (n, l) { return Math.max(n, l.length); }, 1);
      left = Math.max(left, Math.max.apply(null, catLines.map(widest)) + (text(yaxis.title) ? 34 : 14));
      catEvery = Math.max(1, Math.ceil(cats.length / Math.max(1, Math.floor((H - top - bottom) / (LINE * tallest + 2)))));
    } else if (labelled) {
      var slot = (W - left - right) / Math.max(1, cats.length) - 6;
      var across = cats.map(function (c) { return measure(c) <= slot ? [c] : wrap(c, slot); });
      var deepest = across.reduce(function (n, l) { return Math.max(n, l.length); }, 1);
      if (deepest <= 3 && across.every(function (l) { return widest(l) <= slot; })) {
        catLines = across;
        bottom += (deepest - 1) * LINE;
      } else {
        turned = true;
        var reach = Math.max(40, H / 2 - 30);
        catLines = cats.map(function (c) { return measure(c) <= reach ? [c] : wrap(c, reach); });
        var columns = catLines.reduce(function (n, l) { return Math.max(n, l.length); }, 1);
        bottom = Math.max(bottom, Math.max.apply(null, catLines.map(widest)) + 14 + (text(xaxis.title) ? 24 : 6));
        catEvery = Math.max(1, Math.ceil(cats.length / Math.max(1, Math.floor((W - left - right) / (LINE * columns + 2)))));
      }
    }
    var pw = W - left - right, ph = H - top - bottom;
    s("rect", { x: left, y: top, width: pw, height: ph, fill: layout.plot_bgcolor || tmpl.plot_bgcolor || "#ffffff" }, svg);
    var heat = series.filter(function (q) { return q.type === "heatmap"; })[0];
    if (heat) {
      var rows = heat.z.length, cols = rows ? heat.z[0].length : 0, flat = [].concat.apply([], heat.z.map(arr)).map(num).filter(isFinite);
      var zlo = Math.min.apply(null, flat), zhi = Math.max.apply(null, flat);
      heat.z.forEach(function (row, ri) {
        (arr(row) || []).forEach(function (v, ci) {
          var f = zhi > zlo ? (num(v) - zlo) / (zhi - zlo) : 0.5;
          s("rect", { x: left + ci * pw / cols, y: top + (rows - 1 - ri) * ph / rows, width: pw / cols + 0.5, height: ph / rows + 0.5, fill: "rgba(132,94,238," + (0.1 + 0.9 * f).toFixed(3) + ")" }, svg);
        });
      });
      return;
    }
    var ys = [];
    series.forEach(function (q) { if (q.stats) ys.push.apply(ys, q.stats); else ys.push.apply(ys, q.y.filter(isFinite)); });
    var bars = series.filter(function (q) { return q.type === "bar"; });
    if (bars.length) ys.push(0);
    var ylo = ys.length ? Math.min.apply(null, ys) : 0, yhi = ys.length ? Math.max.apply(null, ys) : 1;
    var yt = ticks(ylo, yhi, 5); ylo = Math.min(ylo, yt[0]); yhi = Math.max(yhi, yt[yt.length - 1]);
    var xs = categorical ? [] : [].concat.apply([], series.map(function (q) { return q.x.map(num); })).filter(isFinite);
    var xlo = xs.length ? Math.min.apply(null, xs) : 0, xhi = xs.length ? Math.max.apply(null, xs) : 1;
    if (xhi === xlo) { xlo -= 1; xhi += 1; }
    // The axis of positions runs along the bottom, or up the left side for horizontal bars (the
    // first category lowest); the axis of values runs the other way.
    var length = horizontal ? ph : pw;
    var band = categorical ? length / Math.max(1, cats.length) : 0;
    function P(v) {
      var f = categorical ? (cats.indexOf(String(v)) + 0.5) / Math.max(1, cats.length) : (num(v) - xlo) / (xhi - xlo);
      return horizontal ? top + ph - f * ph : left + f * pw;
    }
    function V(v) {
      var f = (v - ylo) / ((yhi - ylo) || 1);
      return horizontal ? left + f * pw : top + ph - f * ph;
    }
    // Shapes given along (positions, values), drawn on the page's (x, y).
    function at(p, v) { return horizontal ? [v, p] : [p, v]; }
    function line(p1, v1, p2, v2, attrs) {
      var a = at(p1, v1), b = at(p2, v2);
      attrs.x1 = a[0]; attrs.y1 = a[1]; attrs.x2 = b[0]; attrs.y2 = b[1];
      return s("line", attrs, svg);
    }
    function box(p1, p2, v1, v2, attrs) {
      var a = at(Math.min(p1, p2), Math.min(v1, v2)), b = at(Math.max(p1, p2), Math.max(v1, v2));
      attrs.x = Math.min(a[0], b[0]); attrs.y = Math.min(a[1], b[1]);
      attrs.width = Math.abs(b[0] - a[0]); attrs.height = Math.abs(b[1] - a[1]);
      return s("rect", attrs, svg);
    }

    var p0 = horizontal ? top + ph : left, p1 = horizontal ? top : left + pw;
    yt.forEach(function (v) {
      line(p0, V(v), p1, V(v), { stroke: "#e5e5e5" });
      var label = horizontal ? { x: V(v), y: top + ph + 18, "text-anchor": "middle" } : { x: left - 6, y: V(v) + 4, "text-anchor": "end" };
      label.fill = "#555";
      s("text", label, svg).textContent = fmt(v);
    });
    var xlabels = categorical ? cats : ticks(xlo, xhi, 6);
    var every = categorical ? catEvery : Math.max(1, Math.ceil(xlabels.length / Math.max(1, Math.floor(length / (horizontal ? 16 : 70)))));
    xlabels.forEach(function (v, i) {
      if (i % every) return;
      var label = horizontal ? { x: left - 6, y: P(v) + 4, "text-anchor": "end" } : { x: P(v), y: top + ph + 18, "text-anchor": "middle" };
      label.fill = "#555";
      if (!categorical) { s("text", label, svg).textContent = fmt(v); return; }
      if (turned) {
        var y0 = top + ph + 8;
        lines({ x: P(v), y: y0, dy: "0.35em", "text-anchor": "end", fill: "#555", transform: "rotate(-90 " + P(v) + " " + y0 + ")" }, catLines[i], svg, true);
      } else {
        lines(label, catLines[i], svg, horizontal);
      }
    });
    line(p0, horizontal ? left : top + ph, p1, horizontal ? left : top + ph, { stroke: "#999" });
    if (text(xaxis.title)) s("text", { x: left + pw / 2, y: H - 10, "text-anchor": "middle", fill: "#333" }, svg).textContent = text(xaxis.title);
    if (text(yaxis.title)) s("text", { x: 14, y: top + ph / 2, "text-anchor": "middle", fill: "#333", transform: "rotate(-90 14 " + (top + ph / 2) + ")" }, svg).textContent = text(yaxis.title);

    var bi = 0;
    series.forEach(function (q) {
      if (q.type === "bar") {
        var bw = (categorical ? band : length / Math.max(1, q.x.length)) * 0.8 / bars.length, off = (bi++ - (bars.length - 1) / 2) * bw;
        q.x.forEach(function (xv, k) {
          var v = q.y[k]; if (!isFinite(v)) return;
          var from = P(xv) + (horizontal ? -off : off) - bw / 2;
          box(from, from + Math.max(1, bw - 1), V(0), V(v), { fill: q.color });
        });
      } else if (q.type === "box" && q.stats) {
        var cxb = P(q.x[0]), bwb = band * 0.4, st = q.stats;
        line(cxb, V(st[0]), cxb, V(st[4]), { stroke: q.color });
        box(cxb - bwb / 2, cxb + bwb / 2, V(st[1]), V(st[3]), { fill: q.color, "fill-opacity": 0.4, stroke: q.color });
        line(cxb - bwb / 2, V(st[2]), cxb + bwb / 2, V(st[2]), { stroke: q.color, "stroke-width": 2 });
      } else {
        var pts = [];
        q.x.forEach(function (xv, k) { if (isFinite(q.y[k]) && (categorical || isFinite(num(xv)))) pts.push(at(P(xv), V(q.y[k]))); });
        if (q.mode.indexOf("lines") >= 0 && pts.length > 1) s("polyline", { points: pts.map(function (p) { return p.join(","); }).join(" "), fill: "none", stroke: q.color, "stroke-width": 2 }, svg);
        if (q.mode.indexOf("markers") >= 0) pts.forEach(function (p) { s("circle", { cx: p[0], cy: p[1], r: 3, fill: q.color }, svg); });
      }
    });
    var named = series.filter(function (q) { return q.name; });
    if (named.length > 1 && layout.showlegend !== false) {
      named.forEach(function (q, i) {
        s("rect", { x: left + pw - 110, y: top + 6 + i * 16, width: 10, height: 10, fill: q.color }, svg);
        s("text", { x: left + pw - 95, y: top + 15 + i * 16, fill: "#333" }, svg).textContent = String(q.name).slice(0, 14);
      });
    }
  }

  window.flarnGraph = { draw: draw };
})();

// Browser rendering of the HTML elements, the core components and the data table.
(function () {
  "use strict";
  var R = window.flarnRenderer, api = R.api, h = api.h;

  // ---- HTML elements --------------------------------------------------------------------
  var SKIP = { children: 1, id: 1, className: 1, style: 1, n_clicks: 1, n_clicks_timestamp: 1, key: 1, htmlFor: 1 };
  var TAGS = ("A Abbr Address Article Aside Audio B Blockquote Br Button Caption Cite Code Col Colgroup Dd Del " +
    "Details Dfn Div Dl Dt Em Fieldset Figcaption Figure Footer Form H1 H2 H3 H4 H5 H6 Header Hr I " +
    "Iframe Img Ins Kbd Label Legend Li Main Mark Nav Ol Optgroup Option Output P Pre Progress Q S " +
    "Samp Section Small Span Strong Sub Summary Sup Table Tbody Td Tfoot Th Thead Time Tr U Ul Var Video").split(" ");
  var htmlTypes = {};
  TAGS.forEach(function (tag) {
    htmlTypes[tag] = function (props, api, node) {
      var el = h(tag.toLowerCase(), api.baseAttrs(props));
      if (props.htmlFor) el.setAttribute("for", props.htmlFor);
      Object.keys(props).forEach(function (k) {
        var v = props[k];
        if (SKIP[k] || /^(data|aria)-/.test(k) || k === "title" || v === null || v === undefined || typeof v === "object") return;
        if (/^on/i.test(k)) return; // no script through props
        if ((k === "href" || k === "src") && /^\s*javascript:/i.test(String(v))) return;
        if (v === false) return;
        el.setAttribute(k, v === true ? "" : String(v));
      });
      api.renderChildren(el, props.children);
      el.addEventListener("click", function () {
        api.setProps(node, { n_clicks: (node.props.n_clicks || 0) + 1, n_clicks_timestamp: Date.now() });
      });
      return el;
    };
  });
  R.register("flarn_html", htmlTypes);

  // ---- core components ------------------------------------------------------------------
  function options(list) {
    return api.toList(list).map(function (o) {
      if (o !== null && typeof o === "object" && !Array.isArray(o)) return { label: o.label !== undefined ? o.label : String(o.value), value: o.value, disabled: !!o.disabled };
      return { label: String(o), value: o, disabled: false };
    });
  }

  function labelNode(label) {
    if (label !== null && typeof label === "object") return api.render(label);
    return document.createTextNode(String(label));
  }

  function same(a, b) { return JSON.stringify(a) === JSON.stringify(b); }

  function choiceList(kind) {
    return function (props, api, node) {
      var el = h("div", api.baseAttrs(props, { className: "flarn-" + kind.toLowerCase() + " " + (props.className || "") }));
      var multi = kind === "Checklist";
      var current = multi ? api.toList(props.value) : props.value;
      var name = "flarn-" + Math.random().toString(36).slice(2);
      options(props.options).forEach(function (o) {
        var input = h("input", { type: multi ? "checkbox" : "radio", name: name, disabled: o.disabled || props.disabled });
        input.checked = multi ? current.some(function (v) { return same(v, o.value); }) : same(current, o.value);
        input.addEventListener("change", function () {
          if (multi) {
            var now = api.toList(node.props.value).filter(function (v) { return !same(v, o.value); });
            if (input.checked) now.push(o.value);
            api.setProps(node, { value: now });
          } else if (input.checked) api.setProps(node, { value: o.value });
        });
        var label = h("label", { style: Object.assign({ marginRight: "12px" }, props.inputStyle || {}), className: "flarn-option" }, [input]);
        label.appendChild(labelNode(o.label));
        if (props.inline === false || kind === "RadioItems" && props.inline !== true) label.style.display = "block";
        el.appendChild(label);
      });
      return el;
    };
  }

  function slider(range) {
    return function (props, api, node) {
      var min = props.min !== undefined && props.min !== null ? props.min : 0;
      var max = props.max !== undefined && props.max !== null ? props.max : 10;
      var step = props.step || 1;
      var el = h("div", api.baseAttrs(props, { className: "flarn-slider " + (props.className || "") }));
      var values = range ? (Array.isArray(props.value) ? props.value.slice() : [min, max]) : [props.value !== undefined && props.value !== null ? props.value : min];
      var text = h("span", { className: "flarn-slider-value", style: { marginLeft: "8px" } });
      function show() { text.textContent = values.join(" – "); }
      values.forEach(function (v, i) {
        var input = h("input", { type: "range", min: min, max: max, step: step, disabled: props.disabled });
        input.value = v;
        input.addEventListener("input", function () { values[i] = Number(input.value); show(); });
        input.addEventListener("change", function () {
          if (range) { values.sort(function (a, b) { return a - b; }); api.setProps(node, { value: values.slice() }); }
          else api.setProps(node, { value: values[0] });
        });
        el.appendChild(input);
      });
      show();
      el.appendChild(text);
      return el;
    };
  }

  function markdown(text) {
    function esc(s) { return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;"); }
    function inline(s) {
      return esc(s).replace(/`([^`]+)`/g, "<code>$1</code>").replace(/\*\*([^*]+)\*\*/g, "<strong>$1</strong>")
        .replace(/\*([^*]+)\*/g, "<em>$1</em>").replace(/\[([^\]]+)\]\((https?:[^)\s]+)\)/g, '<a href="$2">$1</a>');
    }
    var out = [], list = null, para = [];
    function flush() {
      if (para.length) { out.push("<p>" + inline(para.join(" ")) + "</p>"); para = []; }
      if (list) { out.push("</" + list + ">"); list = null; }
    }
    String(text || "").split(/\r?\n/).forEach(function (line) {
      var m;
      if ((m = /^(#{1,6})\s+(.*)$/.exec(line))) { flush(); out.push("<h" + m[1].length + ">" + inline(m[2]) + "</h" + m[1].length + ">"); }
      else if ((m = /^\s*[-*]\s+(.*)$/.exec(line)) || (m = /^\s*\d+\.\s+(.*)$/.exec(line))) {
        var kind = /^\s*\d/.test(line) ? "ol" : "ul";
        if (para.length) { out.push("<p>" + inline(para.join(" ")) + "</p>"); para = []; }
        if (list !== kind) { if (list) out.push("</" + list + ">"); out.push("<" + kind + ">"); list = kind; }
        out.push("<li>" + inline(m[1]) + "</li>");
      } else if (!line.trim()) flush();
      else { if (list) { out.push("</" + list + ">"); list = null; } para.push(line.trim()); }
    });
    flush();
    return out.join("");
  }

  var core = {
    Dropdown: function (props, api, node) {
      var opts = options(props.options);
      var sel = h("select", api.baseAttrs(props, { className: "flarn-dropdown " + (props.className || ""), multiple: !!props.multi, disabled: props.disabled }));
      if (!props.multi) sel.appendChild(h("option", { value: "-1", text: props.placeholder || "Select..." }));
      opts.forEach(function (o, i) {
        var opt = h("option", { value: String(i), disabled: o.disabled, text: typeof o.label === "object" ? String(o.value) : String(o.label) });
        var v = node.props.value;
        opt.selected = props.multi ? api.toList(v).some(function (x) { return same(x, o.value); }) : same(v, o.value);
        sel.appendChild(opt);
      });
      sel.addEventListener("change", function () {
        if (props.multi) {
          api.setProps(node, { value: Array.prototype.filter.call(sel.options, function (o) { return o.selected; }).map(function (o) { return opts[Number(o.value)].value; }) });
        } else {
          var i = Number(sel.value);
          api.setProps(node, { value: i < 0 ? null : opts[i].value });
        }
      });
      return sel;
    },
    Graph: function (props, api) {
      var el = h("div", api.baseAttrs(props, { className: "flarn-graph " + (props.className || "") }));
      if (!el.style.width) el.style.width = "100%";
      // Drawn at once (scaled to the box), then again at the box's real width once laid out.
      window.flarnGraph.draw(el, props.figure || {});
      requestAnimationFrame(function () { if (el.clientWidth) window.flarnGraph.draw(el, props.figure || {}); });
      return el;
    },
    Interval: function (props, api, node, key) {
      var el = h("span", { id: key, style: { display: "none" } });
      var every = props.interval || 1000;
      if (!props.disabled) {
        var timer = setInterval(function () {
          var n = (node.props.n_intervals || 0) + 1;
          var limit = node.props.max_intervals;
          if (limit !== undefined && limit !== null && limit >= 0 && n > limit) { clearInterval(timer); return; }
          api.setProps(node, { n_intervals: n });
        }, every);
        api.onCleanup(key, function () { clearInterval(timer); });
      }
      return el;
    },
    Store: function (props, api, node, key) { return h("span", { id: key, style: { display: "none" } }); },
    Location: function (props, api, node, key) {
      node.props.pathname = window.location.pathname;
      node.props.search = window.location.search;
      node.props.hash = window.location.hash;
      node.props.href = window.location.href;
      return h("span", { id: key, style: { display: "none" } });
    },
    Markdown: function (props, api) {
      var el = h("div", api.baseAttrs(props, { className: "flarn-markdown " + (props.className || "") }));
      el.innerHTML = markdown(api.toList(props.children).join("\n"));
      return el;
    },
    Input: function (props, api, node) {
      var input = h("input", api.baseAttrs(props, { type: props.type || "text", placeholder: props.placeholder, min: props.min, max: props.max, step: props.step, disabled: props.disabled }));
      if (props.value !== undefined && props.value !== null) input.value = props.value;
      function read() {
        var v = input.value;
        if (props.type === "number") v = v === "" ? null : Number(v);
        api.setProps(node, { value: v });
      }
      input.addEventListener(props.debounce ? "change" : "input", read);
      return input;
    },
    Textarea: function (props, api, node) {
      var el = h("textarea", api.baseAttrs(props, { placeholder: props.placeholder, rows: props.rows, disabled: props.disabled }));
      if (props.value !== undefined && props.value !== null) el.value = props.value;
      el.addEventListener("input", function () { api.setProps(node, { value: el.value }); });
      return el;
    },
    Checklist: choiceList("Checklist"),
    RadioItems: choiceList("RadioItems"),
    Slider: slider(false),
    RangeSlider: slider(true),
    DatePickerSingle: function (props, api, node) {
      var input = h("input", api.baseAttrs(props, { type: "date", min: props.min_date_allowed, max: props.max_date_allowed }));
      if (props.date) input.value = String(props.date).slice(0, 10);
      input.addEventListener("change", function () { api.setProps(node, { date: input.value || null }); });
      return input;
    },
    DatePickerRange: function (props, api, node) {
      var el = h("div", api.baseAttrs(props, { className: "flarn-date-range " + (props.className || "") }));
      ["start_date", "end_date"].forEach(function (which, i) {
        var input = h("input", { type: "date", min: props.min_date_allowed, max: props.max_date_allowed });
        if (props[which]) input.value = String(props[which]).slice(0, 10);
        input.addEventListener("change", function () { var p = {}; p[which] = input.value || null; api.setProps(node, p); });
        if (i) el.appendChild(document.createTextNode(" – "));
        el.appendChild(input);
      });
      return el;
    },
    Tabs: function (props, api, node, key) {
      var tabs = api.toList(props.children).filter(function (t) { return t && t.props; });
      var value = props.value;
      if (value === undefined || value === null) {
        value = tabs.length ? (tabs[0].props.value !== undefined ? tabs[0].props.value : "tab-1") : null;
        node.props.value = value; // callbacks read the tab that is shown
      }
      var el = h("div", api.baseAttrs(props, { className: "flarn-tabs " + (props.className || "") }));
      var bar = h("div", { className: "flarn-tab-bar" });
      var body = h("div", { className: "flarn-tab-content" });
      tabs.forEach(function (t, i) {
        var v = t.props.value !== undefined ? t.props.value : "tab-" + (i + 1);
        var b = h("button", { className: "flarn-tab" + (same(v, value) ? " flarn-tab-selected" : ""), text: t.props.label || v });
        b.addEventListener("click", function () { api.setProps(node, { value: v }); if (key !== null) window.flarnRenderer.rerender(key); });
        bar.appendChild(b);
        if (same(v, value)) api.renderChildren(body, t.props.children);
      });
      el.appendChild(bar);
      el.appendChild(body);
      return el;
    },
    Tab: function (props, api) { return api.renderChildren(h("div", api.baseAttrs(props)), props.children); },
    Loading: function (props, api) { return api.renderChildren(h("div", api.baseAttrs(props, { className: "flarn-loading-box " + (props.className || "") })), props.children); },
    Link: function (props, api) {
      var href = /^\s*javascript:/i.test(String(props.href || "")) ? null : props.href;
      return api.renderChildren(h("a", api.baseAttrs(props, { href: href, target: props.target })), props.children);
    },
    Download: function (props, api, node, key) {
      var data = props.data;
      if (data && data.content !== undefined) {
        var bytes = data.base64 ? Uint8Array.from(atob(data.content), function (c) { return c.charCodeAt(0); }) : data.content;
        var url = URL.createObjectURL(new Blob([bytes], { type: data.type || "application/octet-stream" }));
        var a = h("a", { href: url, download: data.filename || "download" });
        setTimeout(function () { a.click(); URL.revokeObjectURL(url); }, 0);
      }
      return h("span", { id: key, style: { display: "none" } });
    }
  };
  R.register("flarn_core", core);

  // ---- data table -----------------------------------------------------------------------
  // A filter query of comparisons joined by &&: {column} >= 3 && {column} < "b".
  function queryMatches(query, row) {
    return String(query).split("&&").every(function (part) {
      var m = /^\s*\{([^}]+)\}\s*(>=|<=|!=|=|>|<|eq|ne|gt|ge|lt|le)\s*(.+?)\s*$/.exec(part);
      if (!m) return false;
      var left = row[m[1]], raw = m[3], right = /^["'].*["']$/.test(raw) ? raw.slice(1, -1) : Number(raw);
      if (typeof right === "number" && isNaN(right)) right = raw;
      if (typeof right === "number") left = Number(left);
      switch (m[2]) {
        case ">=": case "ge": return left >= right;
        case "<=": case "le": return left <= right;
        case ">": case "gt": return left > right;
        case "<": case "lt": return left < right;
        case "!=": case "ne": return left !== right;
        default: return left === right;
      }
    });
  }

  function conditionalStyle(td, rules, row, columnId) {
    api.toList(rules).forEach(function (rule) {
      var cond = rule["if"] || {};
      if (cond.column_id !== undefined && api.toList(cond.column_id).indexOf(columnId) < 0) return;
      if (cond.filter_query !== undefined && !queryMatches(cond.filter_query, row)) return;
      var style = Object.assign({}, rule);
      delete style["if"];
      api.applyStyle(td, style);
    });
  }

  R.register("flarn_table", {
    DataTable: function (props, api, node, key) {
      var rows = api.toList(props.data);
      var columns = props.columns || (rows.length ? Object.keys(rows[0]).map(function (k) { return { name: k, id: k }; }) : []);
      var size = props.page_size || 250;
      var page = node.props.page_current || 0;
      var pages = Math.max(1, Math.ceil(rows.length / size));
      var wrap = h("div", api.baseAttrs(props, { className: "flarn-table-wrap", style: Object.assign({ overflowX: "auto" }, props.style_table || {}) }));
      var table = h("table", { className: "flarn-table" });
      var head = h("tr");
      columns.forEach(function (c) {
        var th = h("th", { text: Array.isArray(c.name) ? c.name[c.name.length - 1] : String(c.name) });
        api.applyStyle(th, props.style_cell); api.applyStyle(th, props.style_header);
        head.appendChild(th);
      });
      table.appendChild(h("thead", null, [head]));
      var tbody = h("tbody");
      rows.slice(page * size, (page + 1) * size).forEach(function (row) {
        var tr = h("tr");
        columns.forEach(function (c) {
          var v = row[c.id];
          var td = h("td", { text: v === null || v === undefined ? "" : String(v) });
          api.applyStyle(td, props.style_cell); api.applyStyle(td, props.style_data);
          conditionalStyle(td, props.style_data_conditional, row, c.id);
          tr.appendChild(td);
        });
        tbody.appendChild(tr);
      });
      table.appendChild(tbody);
      wrap.appendChild(table);
      if (pages > 1) {
        var pager = h("div", { className: "flarn-pager" });
        var prev = h("button", { text: "‹", disabled: page <= 0 });
        var next = h("button", { text: "›", disabled: page >= pages - 1 });
        prev.addEventListener("click", function () { api.setProps(node, { page_current: page - 1 }); window.flarnRenderer.rerender(key); });
        next.addEventListener("click", function () { api.setProps(node, { page_current: page + 1 }); window.flarnRenderer.rerender(key); });
        pager.appendChild(prev); pager.appendChild(document.createTextNode(" " + (page + 1) + " / " + pages + " ")); pager.appendChild(next);
        wrap.appendChild(pager);
      }
      return wrap;
    }
  });
})();

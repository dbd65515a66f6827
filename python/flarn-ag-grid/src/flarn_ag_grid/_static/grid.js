// Browser rendering of the data grid: a table with sortable headers and optional pages.
(function () {
  "use strict";
  var R = window.flarnRenderer, h = R.api.h;
  var ROW_PX = 29, CHROME_PX = 80;

  R.register("flarn_ag_grid", {
    AgGrid: function (props, api, node, key) {
      var rows = api.toList(props.rowData).slice();
      var cols = api.toList(props.columnDefs);
      var opts = props.flarnGridOptions || {};
      var sort = node.props.__sort || null;
      if (sort) rows.sort(function (a, b) {
        var x = a[sort.field], y = b[sort.field];
        var r = x === y ? 0 : x === null || x === undefined ? -1 : y === null || y === undefined ? 1 : x < y ? -1 : 1;
        return sort.desc ? -r : r;
      });
      var wrap = h("div", api.baseAttrs(props, { className: "flarn-grid " + (props.className || ""), style: Object.assign({ overflow: "auto", display: "flex", flexDirection: "column" }, props.style || {}) }));
      var size = rows.length || 1;
      if (opts.pagination) {
        size = opts.paginationPageSize || 20;
        if (opts.paginationAutoPageSize && wrap.style.height && /px$/.test(wrap.style.height)) size = Math.max(1, Math.floor((parseFloat(wrap.style.height) - CHROME_PX) / ROW_PX));
        else if (opts.paginationAutoPageSize) size = Math.max(1, Math.floor((window.innerHeight * (parseFloat(wrap.style.height) || 50) / 100 - CHROME_PX) / ROW_PX));
      }
      var pages = Math.max(1, Math.ceil(rows.length / size));
      var page = Math.min(node.props.__page || 0, pages - 1);
      var table = h("table", { className: "flarn-table", style: { borderCollapse: "collapse", width: "100%", fontSize: "13px" } });
      var head = h("tr");
      cols.forEach(function (c) {
        var label = c.headerName || c.field || "";
        if (sort && sort.field === c.field) label += sort.desc ? " \u25BC" : " \u25B2";
        var th = h("th", { text: label, style: { cursor: "pointer", textAlign: "left", padding: "6px 8px", borderBottom: "1px solid #e3e3ea", background: "#f7f7fa", position: "sticky", top: "0" } });
        th.addEventListener("click", function () {
          node.props.__sort = sort && sort.field === c.field ? { field: c.field, desc: !sort.desc } : { field: c.field, desc: false };
          if (key !== null) R.rerender(key);
        });
        head.appendChild(th);
      });
      table.appendChild(h("thead", null, [head]));
      var body = h("tbody");
      rows.slice(page * size, (page + 1) * size).forEach(function (row) {
        var tr = h("tr");
        cols.forEach(function (c) {
          var v = row[c.field];
          tr.appendChild(h("td", { text: v === null || v === undefined ? "" : String(v), style: { padding: "4px 8px", borderBottom: "1px solid #f0f0f4" } }));
        });
        body.appendChild(tr);
      });
      table.appendChild(body);
      wrap.appendChild(table);
      if (opts.pagination && pages > 1) {
        var pager = h("div", { className: "flarn-pager", style: { padding: "6px 0" } });
        var prev = h("button", { text: "\u2039", disabled: page <= 0 });
        var next = h("button", { text: "\u203A", disabled: page >= pages - 1 });
        prev.addEventListener("click", function () { node.props.__page = page - 1; if (key !== null) R.rerender(key); });
        next.addEventListener("click", function () { node.props.__page = page + 1; if (key !== null) R.rerender(key); });
        pager.appendChild(prev);
        pager.appendChild(document.createTextNode(" Page " + (page + 1) + " of " + pages + " "));
        pager.appendChild(next);
        wrap.appendChild(pager);
      }
      return wrap;
    }
  });
})();

// Browser rendering of the design-kit components.
(function () {
  "use strict";
  var R = window.flarnRenderer, h = R.api.h;
  var GLYPHS = { pencil: "\u270E", edit: "\u270E", close: "\u2715", check: "\u2713", plus: "+", minus: "\u2212", search: "\u2315", info: "\u24D8" };

  function box(cls) {
    return function (props, api) {
      var el = h("div", api.baseAttrs(props, { className: cls + " " + (props.className || "") }));
      if (props.width !== undefined && props.width !== null) el.style.width = typeof props.width === "number" ? props.width + "%" : props.width;
      return api.renderChildren(el, props.children);
    };
  }

  R.register("flarn_design_kit", {
    App: function (props, api) {
      var el = box("fdk-app")(props, api);
      var theme = props.theme;
      if (theme && typeof theme === "object") {
        Object.keys(theme).forEach(function (k) {
          var v = theme[k];
          if (v !== null && typeof v !== "object") el.style.setProperty("--" + k, String(v));
        });
      }
      return el;
    },
    Card: box("fdk-card"),
    CardHeader: box("fdk-card-header"),
    Icon: function (props, api) {
      var name = props.icon_name || props.icon || "";
      return h("span", api.baseAttrs(props, { className: "fdk-icon " + (props.className || ""), "aria-hidden": "true", text: GLYPHS[name] || name }));
    },
    ControlPanel: function (props, api) {
      var el = h("details", api.baseAttrs(props, { className: "fdk-control-panel " + (props.className || "") }));
      if (props.default_open !== false) el.open = true;
      el.appendChild(h("summary", { text: props.title || "Controls" }));
      return api.renderChildren(el, props.children);
    }
  });
})();

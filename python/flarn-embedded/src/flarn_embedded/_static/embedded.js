// The app's side of the link with an embedding page (window messages, see the package).
(function () {
  "use strict";
  var R = window.flarnRenderer, api = R.api;
  var contexts = new Map(); // id key -> ConsumerContext node
  var sent = new WeakMap(); // ConsumerFunction node -> JSON of the params last sent
  var context; // the embedding page's latest context
  // The pages that may frame the app and talk to it: its own origin and those the app names
  // (written into the page by Embeddable). Any other framing page is neither heard nor told
  // anything: it could set the values the callbacks run with and read what they send.
  var partners = [window.location.origin];
  var listed = document.getElementById("flarn-embedded-origins");
  if (listed) {
    try {
      JSON.parse(listed.textContent).forEach(function (o) {
        if (typeof o === "string" && o !== "*" && partners.indexOf(o) < 0) partners.push(o);
      });
    } catch (e) { /* no list: only the app's own origin */ }
  }

  // A message reaches the parent only when its origin is one of the partners: the browser drops
  // one whose target origin is not the parent's.
  function tell_parent(message) {
    if (window.parent === window) return;
    partners.forEach(function (origin) {
      try { window.parent.postMessage(message, origin); } catch (e) { /* an opaque origin */ }
    });
  }

  function at(obj, path) {
    var v = obj;
    for (var i = 0; i < path.length; i++) {
      if (v === null || typeof v !== "object") return null;
      v = v[path[i]];
    }
    return v === undefined ? null : v;
  }

  function hidden(key) { return api.h("span", { id: key, style: { display: "none" } }); }

  R.register("flarn_embedded", {
    ConsumerContext: function (props, api, node, key) {
      if (key !== null) contexts.set(key, node);
      if (context !== undefined) node.props.value = at(context, props.path || []);
      return hidden(key);
    },
    ConsumerFunction: function (props, api, node, key) {
      var params = props.params;
      if (params !== undefined && params !== null && window.parent !== window) {
        var text = JSON.stringify(params);
        if (sent.get(node) !== text) {
          sent.set(node, text);
          tell_parent({ type: "flarn-embedded:call", path: props.path || [], params: params });
        }
      }
      return hidden(key);
    }
  });

  window.addEventListener("message", function (event) {
    if (event.source !== window.parent || partners.indexOf(event.origin) < 0) return;
    if (!event.data || event.data.type !== "flarn-embedded:context") return;
    context = event.data.context || {};
    contexts.forEach(function (node) {
      var value = at(context, node.props.path || []);
      if (JSON.stringify(value) !== JSON.stringify(node.props.value)) api.setProps(node, { value: value });
    });
  });

  tell_parent({ type: "flarn-embedded:ready" });
})();

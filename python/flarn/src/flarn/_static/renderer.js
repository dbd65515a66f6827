// Renders an app's layout in the browser and runs its callbacks on the server.
//
// The page fetches the layout and the callback list, builds DOM for every component through the
// render function that its package registered for its namespace, and posts the current values of
// a callback's inputs whenever one of them changes; the answer sets props, which re-renders the
// components concerned and may in turn run the callbacks that read those props.
(function () {
  "use strict";

  var renderers = {};
  var nodes = new Map(); // id key -> component node
  var elements = new Map(); // id key -> DOM element
  var cleanups = new Map(); // id key -> function that stops its timers
  var callbacks = [];
  var pending = new Map(); // callback output key -> request counter, so late answers are dropped

  function register(namespace, types) {
    renderers[namespace] = Object.assign(renderers[namespace] || {}, types);
  }

  // Same text as the server's: dict ids as JSON with sorted keys, non-ASCII escaped.
  function idKey(id) {
    if (id !== null && typeof id === "object") {
      var sorted = {};
      Object.keys(id).sort().forEach(function (k) { sorted[k] = id[k]; });
      return JSON.stringify(sorted).replace(/[\u007f-\uffff]/g, function (c) {
        return "\\u" + ("0000" + c.charCodeAt(0).toString(16)).slice(-4);
      });
    }
    return String(id);
  }

  function isComponent(x) {
    return x !== null && typeof x === "object" && !Array.isArray(x) && typeof x.type === "string" &&
      typeof x.namespace === "string" && x.props !== undefined;
  }

  function kebab(name) {
    return name.indexOf("-") >= 0 ? name : name.replace(/[A-Z]/g, function (c) { return "-" + c.toLowerCase(); });
  }

  function applyStyle(el, style) {
    if (!style || typeof style !== "object") return;
    Object.keys(style).forEach(function (k) {
      var v = style[k];
      if (v === null || v === undefined) return;
      if (typeof v === "number" && !/^(opacity|z-index|zIndex|flex|flexGrow|flexShrink|fontWeight|font-weight|lineHeight|line-height|order)$/.test(k)) v = v + "px";
      el.style.setProperty(kebab(k), String(v));
    });
  }

  function h(tag, attrs, children) {
    var el = document.createElement(tag);
    if (attrs) Object.keys(attrs).forEach(function (k) {
      var v = attrs[k];
      if (v === null || v === undefined || v === false) return;
      if (k === "style") applyStyle(el, v);
      else if (k === "className") el.className = v;
      else if (k === "text") el.textContent = v;
      else el.setAttribute(k, v === true ? "" : v);
    });
    (children || []).forEach(function (c) { if (c) el.appendChild(typeof c === "string" ? document.createTextNode(c) : c); });
    return el;
  }

  function toList(children) {
    if (children === null || children === undefined) return [];
    return Array.isArray(children) ? children : [children];
  }

  function renderChildren(el, children) {
    toList(children).forEach(function (child) {
      var dom = render(child);
      if (dom) el.appendChild(dom);
    });
    return el;
  }

  function render(node) {
    if (node === null || node === undefined || node === false) return null;
    if (typeof node === "string" || typeof node === "number" || node === true) {
      return document.createTextNode(String(node));
    }
    if (Array.isArray(node)) return renderChildren(h("div"), node);
    if (!isComponent(node)) return document.createTextNode(JSON.stringify(node));
    var fn = (renderers[node.namespace] || {})[node.type];
    var props = node.props || (node.props = {});
    var key = props.id !== undefined && props.id !== null ? idKey(props.id) : null;
    if (key !== null) nodes.set(key, node);
    var el;
    if (!fn) {
      el = h("div", { className: "flarn-unknown" }, ["Unknown component " + node.namespace + "." + node.type]);
    } else {
      el = fn(props, api, node, key) || document.createComment(node.type);
    }
    if (key !== null) elements.set(key, el);
    return el;
  }

  // Drops the ids below (and of) a node before it is replaced.
  function forget(node) {
    if (!isComponent(node)) {
      if (Array.isArray(node)) node.forEach(forget);
      return;
    }
    var props = node.props || {};
    if (props.id !== undefined && props.id !== null) {
      var key = idKey(props.id);
      nodes.delete(key);
      elements.delete(key);
      if (cleanups.has(key)) { cleanups.get(key)(); cleanups.delete(key); }
    }
    Object.keys(props).forEach(function (p) { forget(props[p]); });
  }

  function collectKeys(node, out) {
    if (Array.isArray(node)) { node.forEach(function (n) { collectKeys(n, out); }); return out; }
    if (!isComponent(node)) return out;
    var props = node.props || {};
    if (props.id !== undefined && props.id !== null) out.add(idKey(props.id));
    Object.keys(props).forEach(function (p) { collectKeys(props[p], out); });
    return out;
  }

  function rerender(key) {
    var node = nodes.get(key);
    var old = elements.get(key);
    if (!node || !old) return;
    // Timers below the old DOM stop; rendering starts them again for the new one.
    collectKeys(node, new Set()).forEach(function (k) {
      if (cleanups.has(k)) { cleanups.get(k)(); cleanups.delete(k); }
    });
    var fresh = render(node);
    if (old.parentNode && fresh) old.parentNode.replaceChild(fresh, old);
  }

  function matches(pattern, id) {
    if (id === null || typeof id !== "object") return false;
    var keys = Object.keys(pattern);
    if (keys.length !== Object.keys(id).length) return false;
    return keys.every(function (k) {
      var p = pattern[k];
      if (Array.isArray(p) && p.length === 1 && p[0] === "ALL") return k in id;
      return id[k] === p;
    });
  }

  function dependsOn(dep, key, prop) {
    if (dep.property !== prop) return false;
    if (dep.pattern) {
      var node = nodes.get(key);
      return !!node && matches(JSON.parse(dep.id), node.props.id);
    }
    return dep.id === key;
  }

  function valueOf(dep) {
    if (dep.pattern) {
      var pattern = JSON.parse(dep.id), items = [];
      nodes.forEach(function (node) {
        if (matches(pattern, node.props.id)) items.push({ id: node.props.id, property: dep.property, value: node.props[dep.property] });
      });
      return items;
    }
    var node = nodes.get(dep.id);
    return { id: dep.id, property: dep.property, value: node ? node.props[dep.property] : undefined };
  }

  function dispatch(cb, changed) {
    var count = (pending.get(cb.output) || 0) + 1;
    pending.set(cb.output, count);
    var body = {
      output: cb.output,
      outputs: cb.outputs,
      inputs: cb.inputs.map(valueOf),
      state: cb.state.map(valueOf),
      changedPropIds: changed
    };
    return fetch("/_flarn-update-component", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      credentials: "same-origin",
      body: JSON.stringify(body)
    }).then(function (res) {
      if (pending.get(cb.output) !== count) return;
      if (res.status === 204) return;
      return res.json().then(function (answer) {
        if (pending.get(cb.output) !== count) return;
        if (!res.ok) { showError(answer && answer.error ? answer.error : "Callback failed (" + res.status + ")"); return; }
        applyResponse(answer.response || {});
      });
    }).catch(function (err) { showError(String(err)); });
  }

  function applyResponse(response) {
    var changed = [];
    var fresh = new Set();
    Object.keys(response).forEach(function (key) {
      var node = nodes.get(key);
      if (!node) { console.warn("flarn: no component with id " + key); return; }
      var props = response[key];
      Object.keys(props).forEach(function (p) { forget(node.props[p]); });
      Object.assign(node.props, props);
      // Everything in the new values is new, also where it reuses an id of what it replaced.
      Object.keys(props).forEach(function (p) { collectKeys(props[p], fresh); });
      rerender(key);
      Object.keys(props).forEach(function (p) { changed.push([key, p]); });
    });
    if (fresh.size) runInitial(fresh);
    changed.forEach(function (c) { trigger(c[0], c[1]); });
  }

  function trigger(key, prop) {
    callbacks.forEach(function (cb) {
      if (cb.inputs.some(function (d) { return dependsOn(d, key, prop); })) dispatch(cb, [key + "." + prop]);
    });
  }

  // A change made in the page (typing, picking, clicking, a timer).
  function setProps(node, props) {
    var key = node.props.id !== undefined && node.props.id !== null ? idKey(node.props.id) : null;
    Object.assign(node.props, props);
    if (key === null) return;
    Object.keys(props).forEach(function (p) { trigger(key, p); });
  }

  // The first run of every callback whose inputs are all on the page (or among `keys`).
  function runInitial(keys) {
    callbacks.forEach(function (cb) {
      if (cb.prevent_initial_call) return;
      var concerned = cb.inputs.some(function (d) {
        if (d.pattern) {
          var pattern = JSON.parse(d.id), hit = false;
          keys.forEach(function (k) { var n = nodes.get(k); if (n && matches(pattern, n.props.id)) hit = true; });
          return hit;
        }
        return keys.has(d.id);
      });
      if (concerned) dispatch(cb, []);
    });
  }

  function showError(message) {
    var box = document.getElementById("flarn-error");
    if (!box) {
      box = h("div", { id: "flarn-error", style: { margin: "8px", padding: "8px 12px", border: "1px solid #d33", color: "#a11", background: "#fff5f5", whiteSpace: "pre-wrap", fontFamily: "monospace" } });
      document.body.appendChild(box);
    }
    box.textContent = message;
  }

  function start() {
    var entry = document.getElementById("flarn-entry");
    Promise.all([
      fetch("/_flarn-layout", { credentials: "same-origin" }).then(function (r) {
        return r.json().then(function (j) { if (!r.ok) throw new Error(j.error || r.statusText); return j; });
      }),
      fetch("/_flarn-dependencies", { credentials: "same-origin" }).then(function (r) { return r.json(); })
    ]).then(function (results) {
      callbacks = Array.isArray(results[1]) ? results[1] : [];
      var layout = results[0];
      entry.innerHTML = "";
      var dom = render(layout);
      if (dom) entry.appendChild(dom);
      runInitial(new Set(nodes.keys()));
    }).catch(function (err) {
      entry.innerHTML = "";
      showError("The layout failed to load: " + err.message);
    });
  }

  var api = {
    h: h,
    render: render,
    renderChildren: renderChildren,
    applyStyle: applyStyle,
    setProps: setProps,
    idKey: idKey,
    toList: toList,
    onCleanup: function (key, fn) { if (key !== null) cleanups.set(key, fn); },
    // The usual attributes of an element: id, className, style, title and data-/aria- props.
    baseAttrs: function (props, extra) {
      var attrs = { id: props.id === undefined || props.id === null ? null : idKey(props.id), className: props.className, style: props.style, title: props.title };
      Object.keys(props).forEach(function (k) { if (/^(data|aria)-/.test(k)) attrs[k] = props[k]; });
      return Object.assign(attrs, extra || {});
    }
  };

  window.flarnRenderer = { register: register, start: start, rerender: rerender, api: api };
})();

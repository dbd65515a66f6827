"use strict";
// Follows the start-up: the shell's recorded events are the truth, a live event is the cue to
// read them again. Log lines are not recorded, so the gRPC port is taken from them as they pass.
(() => {
  const shell = window.__VEXORA__;
  const byId = (id) => document.getElementById(id);
  const status = byId("status");
  const FAILURES = ["backend:initialization-failed", "backend:installation-incomplete"];
  // Told whatever else the start-up does: the user must read it, not find it among the steps.
  const NOTICES = ["backend:database-damaged"];
  // What the status says beside a notice of the library: what the notice's sentence tells, and
  // never a repair the sentence does not. The first that matches holds.
  const LIBRARY_STATUS = [
    [/was carried into a new one.*every row of it\.$/s, "library repaired"],
    [/was carried into a new one/, "library repaired in part"],
    [/a new, empty one was made in its place/, "library replaced by an empty one"],
    [/was empty although the data folder holds/, "library lost; projects listed again"],
    [/was missing although the data folder holds/, "library missing; a new one was made"],
    [/could not be written into a new database/, "library not repaired: disk full"],
    [/could not be kept aside/, "library damaged, not set aside"],
    [/is being carried into a new database/, "library damaged; being repaired"],
    [/restart Vexora Studio to carry/, "library damaged; restart to repair it"],
  ];
  const GRPC_PORT = /Kestrin gRPC(?: server on port|: )\s*(\d+)/;
  let zoom = 1;
  let readyShown = false;

  if (!shell) {
    status.dataset.state = "failed";
    status.textContent = "Open this page in Vexora Studio";
    return;
  }

  function setStatus(state, text) {
    status.dataset.state = state;
    status.textContent = text;
  }

  function libraryStatus(notice) {
    const found = LIBRARY_STATUS.find(([said]) => said.test(String(notice)));
    return found ? found[1] : "see the notice above";
  }

  function render(events) {
    const list = byId("steps");
    list.replaceChildren();
    let failure = null;
    let waitingForUser = false;
    const notices = [];
    for (const [name, payload] of events) {
      // A notice stands once, above the steps: among them it would only be said twice.
      if (NOTICES.includes(name)) {
        notices.push(payload);
        continue;
      }
      const item = document.createElement("li");
      item.textContent = payload;
      if (FAILURES.includes(name) || / failed(: |$)|^Failed /.test(payload)) item.className = "failed";
      if (FAILURES.includes(name)) failure = payload;
      if (name === "backend:step-complete") waitingForUser = payload === "Preflight checks failed";
      list.append(item);
    }
    byId("notice").textContent = notices.join("\n");
    byId("notice").hidden = notices.length === 0;
    const last = events.length ? events[events.length - 1][1] : null;
    if (failure !== null) {
      setStatus("failed", "Start-up failed");
      byId("problem").textContent = failure;
      byId("problem").hidden = false;
    } else if (events.some(([n, p]) => n === "backend:step-complete" && p === "Backend ready")) {
      // The only notice is the library's: found damaged or missing before the backend served.
      const notice = notices[notices.length - 1];
      setStatus("ready", notice === undefined ? "Backend ready" :
                                                `Backend ready — ${libraryStatus(notice)}`);
      showBackend();
    } else if (last !== null) {
      setStatus("starting", last);
    }
    byId("continue").hidden = !waitingForUser;
  }

  async function refresh() {
    try {
      render(await shell.invoke("get_startup_events"));
    } catch (e) {
      setStatus("failed", String(e));
    }
  }

  async function showBackend() {
    if (readyShown) return;
    readyShown = true;
    byId("backend").hidden = false;
    try {
      const port = await shell.invoke("get_kestrin_http_port");
      byId("http-address").textContent = `http://127.0.0.1:${port}`;
    } catch (e) {
      byId("http-address").textContent = String(e);
    }
  }

  function setZoom(value) {
    zoom = Math.min(3, Math.max(0.3, value));
    document.documentElement.style.zoom = String(zoom);
  }

  byId("continue").addEventListener("click", async () => {
    byId("continue").hidden = true;
    await shell.invoke("acknowledge_preflight_failures");
  });

  shell.listen((name, payload) => {
    if (name === "backend:log-line") {
      const m = GRPC_PORT.exec(String(payload));
      if (m) byId("grpc-address").textContent = `127.0.0.1:${m[1]}`;
      return;
    }
    if (name === "zoom-in") return setZoom(zoom + 0.1);
    if (name === "zoom-out") return setZoom(zoom - 0.1);
    if (name === "zoom-reset") return setZoom(1);
    refresh();
  });
  refresh();
})();

// Pushed events and page error reports. Loaded as a classic script before
// every module, so the five event functions exist before the first push and
// errors of module loading are reported too.
(function () {
  "use strict";

  // Events that arrive before a screen listens are kept (a few per channel).
  const KEEP = 50;
  const channels = {};
  function channel(name) {
    if (!channels[name]) channels[name] = { listeners: [], queue: [] };
    return channels[name];
  }

  // One page call: {op, args} goes to the host as JSON text and the answer
  // comes back as JSON text, so that its keys keep the host's order (a reply
  // made as a script value does not keep it).
  function post(op, args) {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.trv;
    if (!handler) return Promise.reject(new Error("bridge unavailable"));
    let message;
    try {
      message = JSON.stringify({ op: op, args: args || {} });
    } catch (e) {
      return Promise.reject(e);
    }
    return handler.postMessage(message).then(function (reply) {
      if (typeof reply !== "string") throw new TypeError("the answer is not JSON text");
      return JSON.parse(reply);
    });
  }

  // One crash report; a report that fails is dropped (never reported again).
  function report(kind, fields) {
    const payload = Object.assign({ kind: kind }, fields);
    try {
      post("js_crash", { payload: payload }).catch(function () {});
    } catch (e) {
      /* nothing left to tell */
    }
  }

  function describe(reason) {
    if (reason instanceof Error) {
      return { message: reason.name + ": " + reason.message, stack: String(reason.stack || "") };
    }
    return { message: String(reason), stack: "" };
  }

  function deliver(name, kind, event) {
    const ch = channel(name);
    if (ch.listeners.length === 0) {
      ch.queue.push(event);
      if (ch.queue.length > KEEP) ch.queue.shift();
      return;
    }
    for (const listener of ch.listeners.slice()) {
      try {
        listener(event);
      } catch (e) {
        report(kind, describe(e));
      }
    }
  }

  // The host calls these by evaluating script; their return value is not read.
  window.__trvRunEvent = function (event) { deliver("run", "js_run_event", event); };
  window.__trvScoreEvent = function (event) { deliver("score", "js_error", event); };
  window.__trvRemainEvent = function (event) { deliver("remain", "js_error", event); };
  window.__trvFactorEvent = function (event) { deliver("factor", "js_error", event); };
  window.__trvHomeEvent = function (event) { deliver("home", "js_error", event); };

  window.addEventListener("error", function (e) {
    report("js_error", {
      message: e.message || "",
      source: e.filename || "",
      lineno: e.lineno || 0,
      colno: e.colno || 0,
      stack: e.error && e.error.stack ? String(e.error.stack) : "",
    });
  });
  window.addEventListener("unhandledrejection", function (e) {
    report("js_rejection", describe(e.reason));
  });

  // For the modules: listen to a channel (kept events first), post, report.
  window.trvEvents = {
    listen: function (name, listener) {
      const ch = channel(name);
      ch.listeners.push(listener);
      const kept = ch.queue.splice(0);
      for (const event of kept) deliver(name, name === "run" ? "js_run_event" : "js_error", event);
    },
    post: post,
    report: report,
    describe: describe,
  };
})();

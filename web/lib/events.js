// Pushed events and page error reports. Loaded as a classic script before
// every module, so the six event functions exist before the first push and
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

  // Long enough for the slowest host answer; a call that waits for the
  // person (a native file dialog) passes a limit of its own.
  const CALL_LIMIT_MS = 30000;

  // A value that JSON would drop without a word is refused instead.
  function sendable(key, value) {
    if (typeof value === "function" || typeof value === "symbol") {
      throw new TypeError("a " + typeof value + " cannot be sent" + (key ? " (" + key + ")" : ""));
    }
    return value;
  }

  // One page call: {op, args} goes to the host as JSON text and the answer
  // comes back as JSON text, so that its keys keep the host's order (a reply
  // made as a script value does not keep it). Rejects when the arguments
  // cannot be sent (a cycle, a function, a Symbol, a BigInt: the TypeError of
  // the page), when the answer is no JSON, and when no answer comes within
  // `limitMs`.
  function post(op, args, limitMs) {
    const limit = limitMs === undefined ? CALL_LIMIT_MS : limitMs;
    return new Promise(function (resolve, reject) {
      const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.trv;
      if (!handler) throw new Error("bridge unavailable");
      const message = JSON.stringify({ op: op, args: args || {} }, sendable);
      const timer = setTimeout(function () {
        reject(new Error("no answer within " + limit + " ms"));
      }, limit);
      handler.postMessage(message).then(
        function (reply) {
          clearTimeout(timer);
          if (typeof reply !== "string") throw new TypeError("the answer is not JSON text");
          resolve(JSON.parse(reply));
        },
        function (e) {
          clearTimeout(timer);
          throw e;
        }
      ).catch(reject);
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
  window.__trvWindowEvent = function (event) { deliver("window", "js_error", event); };

  // In the capture phase: a script, module or other file of the page that
  // cannot be loaded fires its error at its element, and that error does not
  // bubble to the window. Errors of running script reach the window itself.
  window.addEventListener(
    "error",
    function (e) {
      const target = e.target;
      if (!(e instanceof ErrorEvent) && target && target !== window && target.tagName) {
        const source = target.src || target.href || "";
        report("js_error", {
          message: "cannot load " + target.tagName.toLowerCase() + " " + source,
          source: source,
          lineno: 0,
          colno: 0,
          stack: "",
        });
        return;
      }
      report("js_error", {
        message: e.message || "",
        source: e.filename || "",
        lineno: e.lineno || 0,
        colno: e.colno || 0,
        stack: e.error && e.error.stack ? String(e.error.stack) : "",
      });
    },
    true
  );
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
    CALL_LIMIT_MS: CALL_LIMIT_MS,
    post: post,
    report: report,
    describe: describe,
  };
})();

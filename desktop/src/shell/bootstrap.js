// Window shell start-up script: runs first in the top frame of every page.
(function () {
  "use strict";
  if (window.pellamInternals) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.pellam;

  var callbacks = Object.create(null);
  var nextId = 1;
  // This page load's mark on its calls: callback ids start again at 1 after
  // a reload, and an answer to the page before must not reach a call of
  // this one.
  var page = Math.floor(Math.random() * 9007199254740990) + 1;
  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks[id] = function (data) {
      if (once) delete callbacks[id];
      if (typeof fn === "function") return fn(data);
    };
    return id;
  }
  function unregisterCallback(id) {
    delete callbacks[id];
  }
  function runCallback(id, data) {
    var cb = callbacks[id];
    if (cb) cb(data);
  }

  // Calls made in one turn of the page go to the native side in one message,
  // in order: a page that starts many at once costs the main loop one
  // message, not one each.
  var pending = null;
  function flush() {
    var calls = pending;
    pending = null;
    var text = calls.length === 1 ? calls[0].text : "[" + calls.map(function (c) { return c.text; }).join(",") + "]";
    function fail(e) {
      var error = e;
      try {
        error = JSON.parse(typeof e === "string" ? e : e && e.message);
      } catch (_) {}
      calls.forEach(function (c) {
        unregisterCallback(c.id);
        c.reject(error);
      });
    }
    try {
      channel.postMessage(text).then(null, fail);
    } catch (e) {
      fail(e);
    }
  }
  function send(text, id, reject) {
    if (!pending) {
      pending = [];
      queueMicrotask(flush);
    }
    pending.push({ text: text, id: id, reject: reject });
  }

  // A large answer is kept native-side and fetched once from the program's
  // own origin: its bytes never travel inside a script. The window's main
  // loop streams each body, so only a few are fetched at once.
  var fetching = 0, waitingBodies = [];
  function fetchBody(body) {
    return new Promise(function (resolve, reject) {
      waitingBodies.push({ body: body, resolve: resolve, reject: reject });
      nextBody();
    });
  }
  function nextBody() {
    if (fetching >= 2 || !waitingBodies.length) return;
    var w = waitingBodies.shift();
    fetching++;
    window.fetch("pellam://localhost/.pellam-reply/" + w.body.id, { cache: "no-store" }).then(function (r) {
      if (!r.ok) throw new Error(String(r.status));
      return w.body.kind === "bytes" ? r.arrayBuffer() : r.text();
    }).then(w.resolve, w.reject).then(function () {
      fetching--;
      nextBody();
    });
  }

  // A call resolves with the command's value or fails with its error value
  // unchanged. The answer comes to a callback of its own (in a batch with
  // events and other answers) as the value's JSON text; the message itself
  // fails only when the native side cannot take the call at all.
  function invoke(cmd, args) {
    if (!channel) return Promise.reject("the command bridge is not available");
    return new Promise(function (resolve, reject) {
      function settle(ok, text) {
        var value;
        try {
          value = JSON.parse(text);
        } catch (e) {
          return reject(e);
        }
        if (ok) resolve(value);
        else reject(value);
      }
      var id = transformCallback(function (answer) {
        if (!answer.body) return settle(answer.ok, answer.text);
        fetchBody(answer.body).then(function (b) {
          if (answer.body.kind === "bytes") resolve(Array.from(new Uint8Array(b)));
          else settle(answer.ok, b);
        }, function () {
          reject("the reply could not be read");
        });
      }, true);
      var msg = { cmd: String(cmd), callback: id, page: page };
      if (args instanceof ArrayBuffer) msg.raw = Array.from(new Uint8Array(args));
      else if (ArrayBuffer.isView(args)) msg.raw = Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      else msg.args = args === undefined ? {} : args;
      var text;
      try {
        text = JSON.stringify(msg);
      } catch (e) {
        unregisterCallback(id);
        return reject(String(e));
      }
      send(text, id, reject);
    });
  }

  // Linux layer: what a settings path names (the Windows dialog offers only
  // programs). Resolves to {absolute, exists, kind, executable} and, when
  // the path could not be looked at, uncheckedBecause; or null.
  var pathChannel = handlers && handlers.pellamPath;
  function checkPath(path) {
    if (!pathChannel) return Promise.resolve(null);
    return pathChannel.postMessage(String(path)).then(function (reply) {
      return JSON.parse(reply);
    });
  }

  // Answers and events carry the mark of the page load they are for; those
  // of the page before are ignored.
  function deliver(message) {
    if (message.page !== page) return;
    if (message.reply !== undefined) runCallback(message.reply, message);
    else runCallback(message.handler, { event: message.event, id: message.id, payload: message.payload });
  }
  // A batch of events and answers in order; a listener that throws does not
  // keep the later ones from theirs.
  function deliverAll(messages) {
    for (var i = 0; i < messages.length; i++) {
      try {
        deliver(messages[i]);
      } catch (e) {
        setTimeout(function () {
          throw e;
        });
      }
    }
  }

  Object.defineProperty(window, "pellamInternals", {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      runCallback: runCallback,
      deliverEvent: deliver,
      checkPath: checkPath,
      deliverEvents: deliverAll,
    }),
  });

  function listen(event, handler, once) {
    var id = transformCallback(handler, false);
    var eventId;
    function unlisten() {
      unregisterCallback(id);
      return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
    }
    if (once) {
      var inner = handler;
      callbacks[id] = function (data) {
        unlisten();
        if (typeof inner === "function") inner(data);
      };
    }
    return invoke("plugin:event|listen", { event: event, target: { kind: "Any" }, handler: id }).then(function (e) {
      eventId = e;
      return unlisten;
    });
  }

  Object.defineProperty(window, "pellam", {
    value: {
      invoke: invoke,
      transformCallback: transformCallback,
      event: Object.freeze({
        listen: function (event, handler) {
          return listen(event, handler, false);
        },
        once: function (event, handler) {
          return listen(event, handler, true);
        },
        emit: function (event, payload) {
          return invoke("plugin:event|emit", { event: event, payload: payload });
        },
      }),
    },
  });
})();

// Shell plugin page script: attaches window.pellam.shell.
var pellamPluginShell = (function () {
  "use strict";
  if (typeof window === "undefined" || !window.pellam) return undefined;

  var internals = window.pellamInternals;
  function invoke(cmd, args) {
    return internals.invoke(cmd, args);
  }

  // Page callbacks are registered with the bootstrap when it offers
  // transformCallback; otherwise they are kept here under their own ids.
  var localCallbacks = {};
  var nextId = 1;
  function registerCallback(fn) {
    if (internals && typeof internals.transformCallback === "function") return internals.transformCallback(fn, false);
    var id = nextId++;
    localCallbacks[id] = fn;
    return id;
  }

  // Delivers messages in the order of their index, whatever order they
  // arrive in.
  function Channel() {
    var self = this;
    var expected = 0;
    var pending = {};
    this.onmessage = function () {};
    this.id = registerCallback(function (raw) {
      var index = raw && typeof raw.index === "number" ? raw.index : expected;
      pending[index] = raw && "message" in raw ? raw.message : raw;
      while (Object.prototype.hasOwnProperty.call(pending, expected)) {
        var msg = pending[expected];
        delete pending[expected];
        expected += 1;
        self.onmessage(msg);
      }
    });
  }
  Channel.prototype.toJSON = function () {
    return "__CHANNEL__:" + this.id;
  };

  function EventEmitter() {
    this.listeners = {};
  }
  EventEmitter.prototype.on = function (event, fn) {
    (this.listeners[event] = this.listeners[event] || []).push({ fn: fn, once: false });
    return this;
  };
  EventEmitter.prototype.addListener = EventEmitter.prototype.on;
  EventEmitter.prototype.once = function (event, fn) {
    (this.listeners[event] = this.listeners[event] || []).push({ fn: fn, once: true });
    return this;
  };
  EventEmitter.prototype.off = function (event, fn) {
    var list = this.listeners[event];
    if (list) this.listeners[event] = list.filter(function (l) { return l.fn !== fn; });
    return this;
  };
  EventEmitter.prototype.removeListener = EventEmitter.prototype.off;
  EventEmitter.prototype.removeAllListeners = function (event) {
    if (event === undefined) this.listeners = {};
    else delete this.listeners[event];
    return this;
  };
  EventEmitter.prototype.emit = function (event, payload) {
    var list = this.listeners[event];
    if (!list || list.length === 0) return false;
    this.listeners[event] = list.filter(function (l) { return !l.once; });
    list.forEach(function (l) { l.fn(payload); });
    return true;
  };
  EventEmitter.prototype.listenerCount = function (event) {
    return (this.listeners[event] || []).length;
  };

  function Child(pid) {
    this.pid = pid;
  }
  Child.prototype.write = async function (data) {
    var buffer = typeof data === "string" ? data : Array.from(data);
    return invoke("plugin:shell|stdin_write", { pid: this.pid, buffer: buffer });
  };
  Child.prototype.kill = async function () {
    return invoke("plugin:shell|kill", { cmd: "killChild", pid: this.pid });
  };

  function Command(program, args, options) {
    EventEmitter.call(this);
    this.program = program;
    this.args = typeof args === "string" ? [args] : args || [];
    this.options = options || {};
    this.stdout = new EventEmitter();
    this.stderr = new EventEmitter();
  }
  Command.prototype = Object.create(EventEmitter.prototype);
  Command.prototype.constructor = Command;
  Command.create = function (program, args, options) {
    return new Command(program, args, options);
  };
  Command.sidecar = function (program, args, options) {
    var opts = Object.assign({}, options, { sidecar: true });
    return new Command(program, args, opts);
  };
  Command.prototype.spawn = async function () {
    var self = this;
    var onEvent = new Channel();
    onEvent.onmessage = function (event) {
      if (!event) return;
      switch (event.event) {
        case "Error": self.emit("error", event.payload); break;
        case "Terminated": self.emit("close", event.payload); break;
        case "Stdout": self.stdout.emit("data", event.payload); break;
        case "Stderr": self.stderr.emit("data", event.payload); break;
      }
    };
    var pid = await invoke("plugin:shell|spawn", {
      program: this.program, args: this.args, options: this.options, onEvent: onEvent,
    });
    return new Child(pid);
  };
  Command.prototype.execute = async function () {
    return invoke("plugin:shell|execute", { program: this.program, args: this.args, options: this.options });
  };

  async function open(path, openWith) {
    return invoke("plugin:shell|open", { path: path, with: openWith });
  }

  var mod = { Command: Command, Child: Child, EventEmitter: EventEmitter, open: open };
  Object.defineProperty(window.pellam, "shell", { value: mod });
  return mod;
})();

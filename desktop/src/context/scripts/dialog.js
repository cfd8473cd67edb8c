// Dialog plugin page script: attaches window.pellam.dialog.
var pellamPluginDialog = (function () {
  "use strict";
  if (typeof window === "undefined" || !window.pellam) return undefined;

  function invoke(cmd, args) {
    return window.pellamInternals.invoke(cmd, args);
  }
  function text(v) {
    return v === undefined || v === null ? v : String(v);
  }
  // Options given as a text are the title; absent options stay absent.
  function messageArgs(message, options, labels) {
    var opts = typeof options === "string" ? { title: options } : options || {};
    var args = { message: String(message) };
    if (opts.title !== undefined) args.title = text(opts.title);
    if (opts.kind !== undefined) args.kind = opts.kind;
    if (labels[0] && opts.okLabel !== undefined) args[labels[0]] = text(opts.okLabel);
    if (labels[1] && opts.cancelLabel !== undefined) args[labels[1]] = text(opts.cancelLabel);
    return args;
  }
  function fileOptions(options) {
    if (options === undefined || options === null) options = {};
    if (typeof options === "object") Object.freeze(options);
    return { options: options };
  }

  var mod = {
    ask: async function (message, options) {
      return invoke("plugin:dialog|ask", messageArgs(message, options, ["yesButtonLabel", "noButtonLabel"]));
    },
    confirm: async function (message, options) {
      return invoke("plugin:dialog|confirm", messageArgs(message, options, ["okButtonLabel", "cancelButtonLabel"]));
    },
    message: async function (message, options) {
      await invoke("plugin:dialog|message", messageArgs(message, options, ["okButtonLabel"]));
    },
    open: async function (options) {
      return invoke("plugin:dialog|open", fileOptions(options));
    },
    save: async function (options) {
      return invoke("plugin:dialog|save", fileOptions(options));
    },
  };
  Object.defineProperty(window.pellam, "dialog", { value: mod });
  return mod;
})();

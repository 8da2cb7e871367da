// The bridge between the page and the program: `window.__PELVARIX_BRIDGE__`,
// injected at document start into the top frame of pages on
// pelvarix://localhost only. Its presence tells the page that it runs inside
// the program.
//
//   invoke(cmd, args = {}, options = {}) -> Promise
//     Runs a command (one of the 64, or a shell command "plugin:…"). `args`
//     is a JSON object, or a Uint8Array / ArrayBuffer sent as raw bytes
//     (add_attachment, with options.headers "x-note-id", "x-name",
//     "x-mime", each URI-encoded by the caller). Resolves with the JSON
//     answer (null for commands without a result); rejects with the failure
//     message string unchanged.
//   transformCallback(fn, once = false) -> number
//     A callback id, the `handler` of "plugin:event|listen"
//     {event, target, handler}, which answers the event id. Events reach
//     `fn` as {event, id, payload}.
//   unregisterCallback(id)
//   unregisterListener(event, eventId)
//     Drops the page-side registration of a listener; the caller then
//     invokes "plugin:event|unlisten" {event, eventId}.
//   convertFileSrc(path, protocol = "att") -> string
//     protocol + "://localhost/" + encodeURIComponent(path).
//
// Shell commands: "plugin:event|listen", "plugin:event|unlisten",
// "plugin:dialog|open" {options}, "plugin:dialog|save" {options} (options:
// title, multiple, directory, filters [{name, extensions}], defaultPath),
// "plugin:opener|open_url" {url, with}, "plugin:drop|files" (the local
// files of the latest drag into the window, [{path, name, size}], once);
// every other "plugin:" command fails
// with "Command … not allowed by ACL". `__deliver` is the shell's own.
#include "app/window/bridge.h"

namespace pelvarix::platform {
namespace {

constexpr const char* kBridgeScript = R"JS((() => {
  "use strict";
  if (window.__PELVARIX_BRIDGE__) return;
  const origin = "pelvarix://localhost";
  const send = window.fetch.bind(window);
  const encoder = new TextEncoder();
  const callbacks = new Map();
  const removed = new Set();
  let nextCallback = 1;

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  async function invoke(cmd, args = {}, options = {}) {
    const headers = Object.assign({}, options && options.headers);
    let body;
    if (isBytes(args)) {
      headers["Content-Type"] = "application/octet-stream";
      body = args;
    } else {
      headers["Content-Type"] = "application/json";
      body = encoder.encode(JSON.stringify(args === undefined ? {} : args));
    }
    let response;
    try {
      response = await send(origin + "/__ipc/" + encodeURIComponent(cmd), {
        method: "POST",
        headers,
        body,
        referrerPolicy: "same-origin",
      });
    } catch (e) {
      throw String(e && e.message ? e.message : e);
    }
    const text = await response.text();
    let value = null;
    if (text !== "") {
      try {
        value = JSON.parse(text);
      } catch (e) {
        value = text;
      }
    }
    if (response.ok) return value;
    throw typeof value === "string" ? value : text;
  }

  function transformCallback(fn, once = false) {
    const id = nextCallback++;
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      return fn(data);
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function unregisterListener(event, eventId) {
    removed.add(event + "\u0000" + eventId);
  }

  function convertFileSrc(path, protocol = "att") {
    return protocol + "://localhost/" + encodeURIComponent(path);
  }

  function __deliver(handler, event, id, payload) {
    if (removed.has(event + "\u0000" + id)) return;
    const fn = callbacks.get(handler);
    if (!fn) return;
    let value = null;
    try {
      value = JSON.parse(payload);
    } catch (e) {
      value = null;
    }
    fn({ event, id, payload: value });
  }

  const bridge = { invoke, transformCallback, unregisterCallback, unregisterListener, convertFileSrc, __deliver };
  Object.defineProperty(window, "__PELVARIX_BRIDGE__", {
    value: Object.freeze(bridge),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();)JS";

}  // namespace

void install_bridge(WebKitUserContentManager* manager) {
  const char* allow[] = {"pelvarix://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace pelvarix::platform

// The dev host's page-side bridge: the same contract as the window shell's.
(() => {
  'use strict';
  const NAME = '__PELVARIX_BRIDGE__';
  if (window[NAME]) return;

  const callbacks = new Map();
  let nextCallback = 1;
  const listeners = new Map();
  let nextEventId = 1;

  async function transport(command, payload, options) {
    const headers = Object.assign({}, (options && options.headers) || {});
    let body;
    if (payload instanceof Uint8Array || payload instanceof ArrayBuffer) {
      headers['content-type'] = 'application/octet-stream';
      body = payload;
    } else {
      headers['content-type'] = 'application/json';
      body = JSON.stringify(payload === undefined ? {} : payload);
    }
    let res;
    try {
      res = await fetch('/__ipc/' + encodeURIComponent(command), { method: 'POST', headers, body });
    } catch (err) {
      throw String(err && err.message ? err.message : err);
    }
    const text = await res.text();
    let value = null;
    try {
      value = text === '' ? null : JSON.parse(text);
    } catch (_) {
      value = text;
    }
    if (res.ok) return value;
    throw typeof value === 'string' ? value : String(text);
  }

  function invoke(command, payload, options) {
    // Event subscriptions are kept page-side; the host sends every event.
    if (command === 'plugin:event|listen') {
      const id = nextEventId++;
      listeners.set(id, { event: payload.event, handler: payload.handler });
      return Promise.resolve(id);
    }
    if (command === 'plugin:event|unlisten') {
      listeners.delete(payload.eventId);
      return Promise.resolve(null);
    }
    return transport(command, payload, options);
  }

  function transformCallback(fn) {
    const id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  }

  function unregisterListener(_event, eventId) {
    const l = listeners.get(eventId);
    if (l) callbacks.delete(l.handler);
    listeners.delete(eventId);
  }

  function convertFileSrc(path, protocol) {
    if (protocol === 'att') return '/att/' + encodeURIComponent(path);
    return protocol + '://localhost/' + encodeURIComponent(path);
  }

  const source = new EventSource('/__devhost/events');
  source.onmessage = (m) => {
    let msg;
    try {
      msg = JSON.parse(m.data);
    } catch (_) {
      return;
    }
    for (const [id, l] of listeners) {
      if (l.event !== msg.event) continue;
      const fn = callbacks.get(l.handler);
      if (fn) fn({ event: msg.event, id, payload: msg.payload });
    }
  };

  Object.defineProperty(window, NAME, {
    value: Object.freeze({ invoke, transformCallback, unregisterListener, convertFileSrc }),
    writable: false,
    configurable: false,
  });
})();

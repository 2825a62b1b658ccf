// The shell's page-side bridge, run in the main frame before the page's own scripts.
(function () {
  "use strict";
  if (window.__KIVO__) return;
  const identity = Object.freeze({ app: "@PRODUCT_NAME@", version: "@VERSION@" });
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  // This document's page generation, given by the bridge when it attaches. Replies of another
  // generation belong to an earlier document of the window (ids start at 1 in every one).
  let generation = 0;

  function connect(resolve) {
    if (typeof qt === "undefined" || !qt.webChannelTransport || typeof QWebChannel === "undefined") {
      setTimeout(function () { connect(resolve); }, 5);
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      const bridge = channel.objects.kivoBridge;
      bridge.reply.connect(function (gen, id, ok, json) {
        if (gen !== generation) return;
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        let value;
        try { value = JSON.parse(json); } catch (e) { value = json; }
        if (ok) call.resolve(value); else call.reject(value);
      });
      bridge.event.connect(function (name, json) {
        const set = listeners.get(name);
        if (!set) return;
        let payload;
        try { payload = JSON.parse(json); } catch (e) { payload = null; }
        for (const callback of Array.from(set)) {
          try { callback({ event: name, payload: payload }); } catch (e) { console.error(e); }
        }
      });
      bridge.attach(function (gen) {
        generation = gen;
        resolve(bridge);
      });
    });
  }
  const ready = new Promise(connect);

  function base64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function invoke(name, args) {
    return ready.then(function (bridge) {
      return new Promise(function (resolve, reject) {
        const id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        if (args instanceof ArrayBuffer) {
          bridge.invoke(generation, id, String(name), base64(new Uint8Array(args)), true);
        } else if (ArrayBuffer.isView(args)) {
          bridge.invoke(generation, id, String(name),
                        base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)), true);
        } else {
          bridge.invoke(generation, id, String(name), JSON.stringify(args === undefined ? {} : args), false);
        }
      });
    });
  }

  function listen(name, callback) {
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(callback);
    return Promise.resolve(function unlisten() { set.delete(callback); });
  }

  Object.defineProperty(window, "__KIVO__", {
    value: Object.freeze({ invoke: invoke, listen: listen, identity: identity }),
    writable: false, configurable: false, enumerable: false,
  });
})();

// window.__MVR__, the page's one way to the shell (docs/bridge.md): injected into the top frame
// before the page's own scripts, it sends calls to the handler "mvr" and settles them.
(function () {
  if (window.__MVR__) return;
  var calls = new Map(), callbacks = new Map(), listeners = new Map();
  var nextCall = 1, nextCallback = 1;
  function settle(id, ok, value) {
    var c = calls.get(id);
    if (!c) return;
    calls.delete(id);
    if (ok) c.resolve(value); else c.reject(value);
  }
  var api = {
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = nextCall++;
        var a = (args === undefined || args === null) ? {} : args;
        calls.set(id, { resolve: function (v) {
          if (cmd === "plugin:event|listen" && a && typeof a.event === "string") {
            if (!listeners.has(a.event)) listeners.set(a.event, new Map());
            listeners.get(a.event).set(v, a.handler);
          }
          resolve(v);
        }, reject: reject });
        try {
          window.webkit.messageHandlers.mvr.postMessage(JSON.stringify({ id: id, cmd: String(cmd), args: a }));
        } catch (e) {
          calls.delete(id);
          reject(String(e));
        }
      });
    },
    transformCallback: function (fn, once) {
      var id = nextCallback++;
      callbacks.set(id, { fn: fn, once: !!once });
      return id;
    },
    unregisterListener: function (event, eventId) {
      var m = listeners.get(event);
      if (!m) return;
      var handler = m.get(eventId);
      m.delete(eventId);
      if (handler !== undefined) callbacks.delete(handler);
    },
    __reply: settle,
    __callback: function (handlerId, value) {
      var c = callbacks.get(handlerId);
      if (!c) return;
      if (c.once) callbacks.delete(handlerId);
      c.fn(value);
    }
  };
  Object.defineProperty(window, "__MVR__", { value: Object.freeze(api), writable: false, configurable: false });
})();

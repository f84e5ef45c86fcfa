// The front end's side of the bridge: velkor.call(id, ...args) returns a
// promise of the method's result, velkor.on(name, fn) listens to an event,
// velkor.window(control) works the page's own window.
// Inside the program's web view calls go through the "velkor" message
// handler and events arrive through window.__velkorEvent; in a browser the
// page's own host serves a WebSocket at /bridge.
(function () {
  if (window.velkor) return;
  var listeners = {}, any = [], pending = {}, seq = 0, queue = [], ws = null;
  function deliver(name, data) {
    (listeners[name] || []).slice().forEach(function (fn) { fn(data); });
    any.slice().forEach(function (fn) { fn(name, data); });
  }
  function fnv(text) {
    var h = 0x811c9dc5, bytes = unescape(encodeURIComponent(text));
    for (var i = 0; i < bytes.length; i++) { h ^= bytes.charCodeAt(i); h = Math.imul(h, 0x01000193) >>> 0; }
    return h >>> 0;
  }
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velkor;
  function viaSocket(frame) {
    if (!ws) {
      // The page's window and the run's key, which the host gave in the page's address.
      var q = new URLSearchParams(location.search), p = new URLSearchParams();
      if (q.get("window")) p.set("window", q.get("window"));
      if (q.get("key")) p.set("key", q.get("key"));
      ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/bridge" +
        (p.toString() ? "?" + p.toString() : ""));
      ws.onopen = function () { queue.splice(0).forEach(function (f) { ws.send(f); }); };
      ws.onmessage = function (m) {
        var f = JSON.parse(m.data);
        if (f.name !== undefined) { deliver(f.name, f.data); return; }
        var p = pending[f.seq];
        if (!p) return;
        delete pending[f.seq];
        if (f.error !== undefined) p.reject(f.error); else p.resolve(f.result);
      };
    }
    if (ws.readyState === 1) ws.send(frame); else queue.push(frame);
  }
  function post(frame, want) {
    if (handler) {
      var r = handler.postMessage(frame);
      return want ? r : null;
    }
    viaSocket(frame);
    return null;
  }
  function request(body) {
    var s = body.seq = ++seq;
    var frame = JSON.stringify(body);
    if (handler) {
      return post(frame, true).then(function (reply) {
        var f = JSON.parse(reply);
        if (f.error !== undefined) throw f.error;
        return f.result;
      });
    }
    return new Promise(function (resolve, reject) { pending[s] = { resolve: resolve, reject: reject }; post(frame); });
  }
  window.__velkorEvent = deliver;
  window.velkor = {
    id: function (method) { return fnv("main.Service." + method); },
    call: function (id) {
      return request({ id: id, args: Array.prototype.slice.call(arguments, 1) });
    },
    // This window's own controls: "minimise", "toggle-maximise", "close",
    // "drag", "is-maximised".
    window: function (control) { return request({ window: control }); },
    on: function (name, fn) { (listeners[name] = listeners[name] || []).push(fn); },
    onAny: function (fn) { any.push(fn); },
  };
  function ready() { post(JSON.stringify({ ready: true }), false); }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready); else ready();
})();

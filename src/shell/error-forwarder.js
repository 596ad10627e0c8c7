// Page errors of the shell window reach the native log through log_frontend.
// Injected before the page's own scripts, so it is a plain script, not a module.
// The call's own rejection is swallowed: left unhandled it would be reported
// again as an unhandled rejection, and so on without end.
(function () {
  function send(text) {
    try {
      if (window.nativeBridge) {
        var sent = window.nativeBridge.invoke('log_frontend', { level: 'error', message: String(text) });
        if (sent && sent.catch) sent.catch(function () {});
      }
    } catch (_) {}
  }
  window.addEventListener('error', function (e) {
    send((e.message || 'error') + ' @ ' + (e.filename || '') + ':' + (e.lineno || 0));
  });
  window.addEventListener('unhandledrejection', function (e) {
    var r = e.reason, text;
    if (r && r.stack) text = r.stack;
    else if (r && r.message) text = r.message;
    else { try { text = JSON.stringify(r); } catch (_) { text = String(r); } }
    send('unhandledrejection: ' + text);
  });
  var previous = console.error;
  console.error = function () {
    send(Array.prototype.map.call(arguments, String).join(' '));
    return previous.apply(console, arguments);
  };
})();

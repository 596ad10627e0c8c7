// A frame has no bridge; posting to the handler without the view's key fails.
const report = (text) => { document.documentElement.dataset.report = text; };
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nativeBridge;
if (typeof window.nativeBridge !== 'undefined') {
  report('bridge present');
} else if (!handler) {
  report('no handler');
} else {
  handler.postMessage(['guess', 'echo', '{"from":"frame"}']).then(
    (reply) => report('resolved ' + reply),
    (e) => report('rejected ' + String(e && e.message || e)));
}

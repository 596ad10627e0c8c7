// The page side of the command bridge. The shell appends the call with this
// view's configuration: the message key, the handler name, the window label
// and whether the window may be minimised and maximised.
(function (config) {
  'use strict';
  if (window.top !== window || window.nativeBridge) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[config.handler];
  if (!handler) return;
  // Taken now, so that a later change to the handler object sees no key.
  const post = handler.postMessage.bind(handler);
  const secret = config.secret;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();
  let nextListener = 1;

  function settle(command, reply) {
    let value;
    try {
      value = parse(reply.slice(1));
    } catch (e) {
      throw 'command ' + command + ' gave a reply that is not JSON';
    }
    if (reply[0] === '0') return value;
    throw value;
  }

  function invoke(command, args) {
    if (typeof command !== 'string') return Promise.reject('the command name must be a text');
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer
        ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message = [secret, command, '', bytes];
    } else {
      let text;
      try {
        text = args === undefined ? '{}' : stringify(args);
      } catch (e) {
        return Promise.reject('the arguments of ' + command + ' are not JSON: ' + e.message);
      }
      message = [secret, command, text === undefined ? '{}' : text];
    }
    let sent;
    try {
      sent = post(message);
    } catch (e) {
      return Promise.reject('the command bridge is unavailable: ' + String(e && e.message || e));
    }
    return sent.then((reply) => settle(command, reply),
      (e) => { throw String(e && e.message || e); });
  }

  function dispatch(event, payload) {
    const subscribed = listeners.get(event);
    if (!subscribed) return;
    for (const [id, handler] of Array.from(subscribed)) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        console.error('listener of ' + event + ' failed:', e);
      }
    }
  }

  function unlisten(event, id) {
    const subscribed = listeners.get(event);
    if (subscribed) {
      subscribed.delete(id);
      if (subscribed.size === 0) listeners.delete(event);
    }
    return invoke('plugin:event|unlisten', { event, id });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const id = nextListener++;
    // Registered first, so an event that arrives with the reply is not lost.
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return invoke('plugin:event|listen', { event, id }).then(
      () => () => unlisten(event, id),
      (e) => {
        const subscribed = listeners.get(event);
        if (subscribed) subscribed.delete(id);
        throw e;
      });
  }

  const windowOps = Object.freeze({
    label: config.label,
    minimizable: config.minimizable === true,
    maximizable: config.maximizable === true,
    close: () => invoke('plugin:window|close', {}),
    minimize: () => invoke('plugin:window|minimize', {}),
    toggleMaximize: () => invoke('plugin:window|toggle_maximize', {}),
    startDragging: () => invoke('plugin:window|start_dragging', {}),
  });

  const INTERACTIVE_TAGS = new Set(['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY', 'OPTION']);
  const INTERACTIVE_ROLES = new Set(['button', 'link', 'checkbox', 'radio', 'switch', 'tab', 'menuitem',
    'menuitemcheckbox', 'menuitemradio', 'option', 'slider', 'spinbutton', 'textbox', 'combobox', 'searchbox']);

  function interactive(element) {
    return INTERACTIVE_TAGS.has(element.tagName) || element.isContentEditable ||
      element.hasAttribute('tabindex') || INTERACTIVE_ROLES.has(element.getAttribute('role'));
  }

  // The element's drag region, unless an interactive element without the
  // attribute lies in between.
  function dragRegionOf(target) {
    for (let element = target; element && element.nodeType === 1; element = element.parentElement) {
      if (element.hasAttribute('data-drag-region')) return element;
      if (interactive(element)) return null;
    }
    return null;
  }

  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !dragRegionOf(e.target)) return;
    e.preventDefault();
    const command = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    if (e.detail <= 2) invoke(command, {}).catch(() => {});
  });

  const bridge = Object.freeze({
    invoke,
    listen,
    currentWindow: () => windowOps,
    app: Object.freeze({ getVersion: () => invoke('plugin:app|version', {}) }),
    core: Object.freeze({ invoke }),
  });
  Object.defineProperty(window, 'nativeBridge', { value: bridge, enumerable: true });
  Object.defineProperty(window, '__nativeBridgeEvent', { value: dispatch });
})

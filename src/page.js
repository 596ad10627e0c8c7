// What every page does the same way: commands through the native bridge,
// the text of a refused command, toasts, building elements, writing only
// what changed, short paths, tool names, and loading a view's markup and
// module into a host.

import { scaled } from './time-scale.js';

export const NO_BRIDGE = 'The command bridge is unavailable: open this window from Ravo, not from a browser.';

export function bridge() {
  const nb = window.nativeBridge;
  return nb && typeof nb.invoke === 'function' ? nb : null;
}

// A refused command as an Error: the daemon's `code` is kept, and `reason`
// is what the bridge rejected with (a record, a text or anything else).
export class CommandError extends Error {
  constructor(reason) {
    super(errorText(reason, { bare: true }));
    this.name = 'CommandError';
    this.reason = reason;
    if (reason && typeof reason === 'object' && typeof reason.code === 'string') this.code = reason.code;
  }
}

// Every rejection is a CommandError, a missing bridge included.
export function invoke(command, args) {
  const nb = bridge();
  if (!nb) return Promise.reject(new CommandError(NO_BRIDGE));
  try {
    return Promise.resolve(nb.invoke(command, args || {})).catch((reason) => {
      throw reason instanceof CommandError ? reason : new CommandError(reason);
    });
  } catch (e) {
    return Promise.reject(new CommandError(e));
  }
}

const given = (value) => value !== undefined && value !== null;

// A rejected command as one line: a daemon record as "code: message" (with
// `bare`, the message alone, or the code when it has no message), a text as
// it is, anything else as JSON; `unknown` when there is nothing.
export function errorText(error, { bare = false, unknown = 'Unknown error.' } = {}) {
  if (error instanceof CommandError) return errorText(error.reason, { bare, unknown });
  if (!given(error)) return unknown;
  if (typeof error === 'string') return error;
  if (typeof error === 'object') {
    const message = given(error.message) ? String(error.message) : null;
    const code = typeof error.code === 'string' && error.code !== '' ? error.code : null;
    if (bare) {
      if (message) return message;
      if (code) return code;
    } else {
      if (code !== null && message !== null) return `${code}: ${message}`;
      if (message !== null) return message;
    }
  }
  try {
    const json = JSON.stringify(error);
    return json === undefined ? String(error) : json;
  } catch (e) {
    return String(error);
  }
}

// An element with a class and a text; daemon text only ever goes in here.
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (given(text)) node.textContent = String(text);
  return node;
}

// ---- at rest, entrances and pulses ----

// The document carries the class `at-rest` while its window has no focus or
// is hidden; the shared style sheet pauses every animation under it.
const reducedMotion = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
const resting = () => document.hidden || !document.hasFocus();
const stillMotion = () => Boolean(reducedMotion && reducedMotion.matches);

export function markRest() {
  const root = document.documentElement;
  const rest = resting();
  if (root.classList.contains('at-rest') !== rest) root.classList.toggle('at-rest', rest);
  if (rest) for (const node of document.querySelectorAll('.entering')) node.classList.remove('entering');
  schedulePulses();
}

// An element that comes in with an animation is drawn at its final state
// unless the entrance can be watched: its window has the focus and motion is
// not reduced. The animation lives only under the class `entering`, so a
// paused, skipped or interrupted entrance never leaves it unseen.
export function enter(node) {
  if (!node) return;
  node.classList.remove('entering');
  if (resting() || stillMotion()) return;
  void node.offsetWidth; // starts the animation afresh on an element shown again
  node.classList.add('entering');
}

document.addEventListener('animationend', (e) => e.target.classList.remove('entering'));
document.addEventListener('animationcancel', (e) => e.target.classList.remove('entering'));

// A running CSS or SVG animation makes the engine draw at its full frame
// rate; a pulse is stepped from here instead, and only while its window is
// looked at. Each pulse is drawn in its own few frames over its period, as a
// stepped animation would be (`steps` of `periodMs`), and the one timer wakes
// only when some pulse has a new frame to show. A pulsing node gets `--pulse`
// (its step's share of the period, 0 up to 1) and `--pulse-wave` (0 to 1 and
// back); its style sheet draws them, and its look without them is the still one.
const pulses = new Map();  // node -> { period, steps, shown }
let pulseTimer = null;
// A timer may fire a little before the moment it was set for; waking a
// millisecond late keeps the step it wakes for from being missed.
const PULSE_LATE_MS = 1;

function pulseFrame(pulse) {
  return pulse.period / pulse.steps;
}

function stepPulses() {
  pulseTimer = null;
  const now = performance.now();
  let wait = Infinity;
  for (const [node, pulse] of pulses) {
    if (!node.isConnected) {
      pulses.delete(node);
      continue;
    }
    const frame = pulseFrame(pulse);
    const step = Math.floor((now % pulse.period) / frame) % pulse.steps;
    if (step !== pulse.shown) {
      pulse.shown = step;
      const phase = step / pulse.steps;
      node.style.setProperty('--pulse', String(phase));
      node.style.setProperty('--pulse-wave', String(1 - Math.abs(2 * phase - 1)));
    }
    wait = Math.min(wait, frame - (now % frame));
  }
  if (pulses.size > 0) pulseTimer = setTimeout(stepPulses, wait + PULSE_LATE_MS);
}

function schedulePulses() {
  for (const node of pulses.keys()) if (!node.isConnected) pulses.delete(node);
  const run = pulses.size > 0 && !resting() && !stillMotion();
  if (run && pulseTimer === null) {
    stepPulses();
  } else if (!run && pulseTimer !== null) {
    clearTimeout(pulseTimer);
    pulseTimer = null;
    for (const [node, pulse] of pulses) stillPulse(node, pulse);
  }
}

function stillPulse(node, pulse) {
  pulse.shown = null;
  node.style.removeProperty('--pulse');
  node.style.removeProperty('--pulse-wave');
}

// `node` pulses once every `periodMs`, drawn in `steps` frames, while its
// window is looked at; 0 (or nothing) stops it. A node taken out of the
// document stops by itself. Steps of all pulses of a page fall on one clock,
// so pulses whose frames coincide are drawn together.
export function setPulse(node, periodMs, steps = 1) {
  if (!node) return;
  const period = scaled(periodMs);
  const had = pulses.get(node);
  if (periodMs > 0 && steps >= 1) {
    if (had && had.period === period && had.steps === steps) return;
    pulses.set(node, { period, steps, shown: null });
  } else {
    if (!had) return;
    pulses.delete(node);
    stillPulse(node, had);
  }
  // The timer may be set for another pulse's frame: it is set again.
  if (pulseTimer !== null) {
    clearTimeout(pulseTimer);
    pulseTimer = null;
  }
  schedulePulses();
}

// Every page imports this module, so each window follows its own focus.
for (const [target, event] of [[window, 'focus'], [window, 'blur'], [document, 'visibilitychange']]) {
  target.addEventListener(event, markRest);
}
if (reducedMotion && typeof reducedMotion.addEventListener === 'function') {
  reducedMotion.addEventListener('change', schedulePulses);
}
markRest();

// ---- writing only what changed ----
// A refresh that brings the same data must not touch the document: every
// write makes the engine restyle, lay out and repaint.

export function setText(node, text) {
  const value = String(text);
  if (node && node.textContent !== value) node.textContent = value;
}

export function setStyle(node, property, value) {
  if (node && node.style[property] !== value) node.style[property] = value;
}

// The text of the element with that id (see setText).
export function setTextById(id, text) {
  setText(document.getElementById(id), text);
}

export function setAttr(node, name, value) {
  if (node && node.getAttribute(name) !== value) node.setAttribute(name, value);
}

export function setHidden(node, hidden) {
  if (node && node.hidden !== Boolean(hidden)) node.hidden = Boolean(hidden);
}

// Adds `name` to the node's classes and takes `others` off, writing nothing
// when that is already so.
export function setClass(node, name, others = []) {
  if (!node) return;
  for (const other of others) if (other !== name && node.classList.contains(other)) node.classList.remove(other);
  if (name && !node.classList.contains(name)) node.classList.add(name);
}

const rowStores = new WeakMap();

// Positions (in `values`) of the longest strictly increasing run, -1s skipped.
function longestRun(values) {
  const tails = [];
  const before = new Array(values.length).fill(-1);
  for (let i = 0; i < values.length; i++) {
    if (values[i] < 0) continue;
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (values[tails[mid]] < values[i]) lo = mid + 1;
      else hi = mid;
    }
    if (lo > 0) before[i] = tails[lo - 1];
    tails[lo] = i;
  }
  const kept = new Set();
  for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = before[i]) kept.add(i);
  return kept;
}

// Makes `parent`'s children the rows of `items`, in order. A row is built
// (`build(item)`) only for a key not shown before or whose `signature(item)`
// changed; other rows stay as they are, and of those only the ones out of
// order move. `update(row, item)`, when given, then brings every row up to
// date, a new one before it goes in so that it is one write. Items with the
// same key are told apart by their count. Returns the rows, one per item.
export function syncRows(parent, items, { key, signature = () => '', build, update }) {
  if (!parent) return [];
  const before = rowStores.get(parent) || new Map();
  const after = new Map();
  const nodes = [];
  const seen = new Map();
  for (const item of items) {
    const base = String(key(item));
    const n = seen.get(base) || 0;
    seen.set(base, n + 1);
    const id = n === 0 ? base : `${base}\u0000${n}`;
    const sig = signature(item);
    const old = before.get(id);
    const node = old && old.sig === sig && old.node.parentNode === parent ? old.node : build(item);
    if (update) update(node, item);
    after.set(id, { node, sig });
    nodes.push(node);
  }
  const wanted = new Set(nodes);
  const place = new Map();
  let index = 0;
  for (const child of Array.from(parent.childNodes)) {
    if (wanted.has(child)) place.set(child, index++);
    else child.remove();
  }
  const stays = longestRun(nodes.map((node) => (place.has(node) ? place.get(node) : -1)));
  let next = null;
  for (let i = nodes.length - 1; i >= 0; i--) {
    if (!stays.has(i)) parent.insertBefore(nodes[i], next);
    next = nodes[i];
  }
  rowStores.set(parent, after);
  return nodes;
}

// A toast in the node `find` returns (asked afresh, since a view's markup
// is replaced on each visit), hidden again `lifetimeMs` after its last text.
export function toaster(find, lifetimeMs) {
  let timer = null;
  const hide = () => {
    clearTimeout(timer);
    timer = null;
    const node = find();
    if (!node) return;
    node.hidden = true;
    node.textContent = '';
  };
  const show = (text, tone = 'info') => {
    const node = find();
    if (!node) return;
    node.textContent = text;
    node.dataset.tone = tone;
    node.hidden = false;
    clearTimeout(timer);
    timer = setTimeout(hide, scaled(lifetimeMs));
  };
  return { show, hide };
}

// A path under a Linux home directory reads from "~".
export function shortPath(path, empty = '—') {
  if (typeof path !== 'string' || path === '') return empty;
  return path.replace(/^\/home\/[^/]+(?=\/|$)/, '~');
}

export const TOOL_NAMES = new Map([
  ['codex', 'Codex CLI'],
  ['cursor', 'Cursor'],
  ['claude-code', 'Claude Code'],
  ['cline', 'Cline'],
  ['continue', 'Continue'],
  ['aider', 'Aider'],
  ['opencode', 'opencode'],
  ['roo-code', 'Roo Code'],
  ['claude-desktop', 'Claude Desktop'],
]);

// A tool id as the daemon writes it: a text, or one wrapped as {value} or {"0"}.
export function toolIdText(id) {
  if (typeof id === 'string') return id;
  if (id && typeof id === 'object') {
    if (typeof id.value === 'string') return id.value;
    if (typeof id['0'] === 'string') return id['0'];
  }
  return null;
}

// What a tool is called: its descriptor's name, else (with `known`) the
// built-in name of its id, else the id, else `otherwise`.
export function toolName(id, descriptor, { known = true, otherwise = '' } = {}) {
  if (descriptor && typeof descriptor.name === 'string' && descriptor.name !== '') return descriptor.name;
  const text = given(id) && id !== '' ? String(id) : null;
  if (text !== null && known && TOOL_NAMES.has(text)) return TOOL_NAMES.get(text);
  return text !== null ? text : otherwise;
}

// ---- hosting a view ----

const fragments = new Map();

async function loadFragment(url) {
  if (fragments.has(url)) return fragments.get(url);
  const reply = await fetch(url);
  if (!reply.ok) throw new Error(`fragment ${url} -> HTTP ${reply.status}`);
  const html = await reply.text();
  fragments.set(url, html);
  return html;
}

// Loads a view's markup (`entry.fragment`) into `host`, imports its module
// and mounts it on the view's root. `wanted` is asked after every wait; once
// it says no, nothing more happens. `adopt(module, root)` runs before the
// mount. Resolves to the module (null when its import or mount failed) or,
// when the markup could not be had or is no longer wanted, to undefined.
export async function mountView(entry, host, { label, wanted = () => true, adopt = () => {} }) {
  let html;
  try {
    html = await loadFragment(entry.fragment);
  } catch (e) {
    console.error(`${label} fragment load failed:`, entry.fragment, String(e && e.message || e));
    return undefined;
  }
  if (!wanted()) return undefined;
  host.innerHTML = html;
  // The asset scheme may add a script element of its own to an HTML reply,
  // so the root is found by class rather than taken as the first element.
  const root = host.querySelector('.view-root') || host.firstElementChild || host;
  let mod = null;
  try {
    mod = await import(new URL(entry.module, document.baseURI).href);
    if (!wanted()) return undefined;
    adopt(mod, root);
    if (typeof mod.mount === 'function') await mod.mount(root);
  } catch (e) {
    console.error(`${label} mount failed:`, entry.module, String(e && e.stack || e));
  }
  return mod;
}

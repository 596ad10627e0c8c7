// The drift resolver: one tool whose config was edited after Ravo wrote its
// managed block. Keep the edits (disconnect) or apply Ravo's version again
// (connect); the window closes after either succeeds.

import { errorText } from '../errors.js';
import { scaled } from '../time-scale.js';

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

export const COMPACT = { width: 480, height: 460 };
export const EXPANDED = { width: 560, height: 500 };
const CLOSE_AFTER_MS = 700;
const TOAST_MS = 2500;

const state = {
  toolId: null,
  wiring: null,
  loadError: null,
  busy: false,
  toastTimer: null,
  focused: false,
};

const $ = (id) => document.getElementById(id);

function invoke(command, args) {
  const bridge = window.nativeBridge;
  if (!bridge || typeof bridge.invoke !== 'function') {
    return Promise.reject(new Error('nativeBridge missing: IPC unavailable'));
  }
  return bridge.invoke(command, args || {});
}

// ---- pure helpers (exported for the page tests) ----

export function toolIdFrom(search) {
  const value = new URLSearchParams(search).get('tool');
  if (value === null) return null;
  const trimmed = value.trim();
  return trimmed === '' ? null : trimmed;
}

export function wiringId(entry) {
  const id = entry ? entry.id : undefined;
  if (typeof id === 'string') return id;
  if (id && typeof id === 'object' && typeof id.value === 'string') return id.value;
  return null;
}

export function displayName(id, wiring) {
  const descriptor = wiring && wiring.descriptor;
  if (descriptor && typeof descriptor.name === 'string' && descriptor.name !== '') return descriptor.name;
  if (id && TOOL_NAMES.has(id)) return TOOL_NAMES.get(id);
  return id || 'this tool';
}

export function shortHash(hash) {
  if (typeof hash !== 'string' || hash === '') return '—';
  return hash.length > 12 ? `${hash.slice(0, 8)}…${hash.slice(-4)}` : hash;
}

export function fmtInstalled(text) {
  if (text === undefined || text === null || text === '') return '—';
  const when = new Date(text);
  return Number.isNaN(when.getTime()) ? String(text) : when.toLocaleString();
}

export function statusText(status) {
  if (typeof status === 'string') return status;
  if (status && typeof status === 'object') {
    const keys = Object.keys(status);
    if (keys.length > 0) return keys[0];
  }
  return 'modified';
}

export const formatErr = (error) => errorText(error);

export const refusalHint = (id) =>
  `Daemon refused overwrite (no force flag in IPC v1.0). Run: ravo remove ${id} && ravo add ${id}`;

// ---- rendering ----

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function pane(kind, title, pairs, placeholder) {
  const box = element('section', `drift-pane drift-pane--${kind}`);
  box.append(element('h2', 'drift-pane-title pane-title', title));
  const list = element('dl', 'drift-pairs');
  for (const [key, value] of pairs) {
    const row = element('div', 'drift-pair');
    const dd = element('dd', 'drift-val mono', value);
    dd.title = value;
    row.append(element('dt', 'drift-key', key), dd);
    list.append(row);
  }
  box.append(list, element('pre', 'drift-placeholder', placeholder.join('\n')));
  return box;
}

function panes(wiring) {
  const receipt = wiring && wiring.receipt;
  if (!receipt) {
    const pairs = [['Path', '(install receipt not loaded)'], ['Hash', '—']];
    return [
      pane('managed', 'Ravo-managed', pairs, ['# Ravo-managed block', '# (compact diff lands post-v1)']),
      pane('current', 'Current on disk', pairs, ['# Your current config', '# (compact diff lands post-v1)']),
    ];
  }
  const path = typeof receipt.config_path === 'string' && receipt.config_path !== '' ? receipt.config_path : '—';
  return [
    pane('managed', 'Ravo-managed', [
      ['Path', path],
      ['Hash', shortHash(receipt.managed_hash)],
      ['Installed', fmtInstalled(receipt.installed_at)],
    ], ['# Ravo-managed block', '# (compact diff lands post-v1)']),
    pane('current', 'Current on disk', [
      ['Path', path],
      ['Status', statusText(wiring.status)],
      ['Hash', '(current on-disk — diff WIP)'],
    ], ['# Your current config', '# (compact diff lands post-v1)']),
  ];
}

function setActionsEnabled(enabled) {
  for (const id of ['drift-keep', 'drift-force']) {
    const button = $(id);
    if (button) button.disabled = !enabled;
  }
  if (enabled && !state.focused) {
    state.focused = true;
    $('drift-force').focus();
  }
}

function render() {
  const body = $('drift-body');
  body.replaceChildren();
  const name = displayName(state.toolId, state.wiring);
  if (state.loadError !== null) {
    body.append(element('p', 'drift-error', `Couldn't load tool info: ${state.loadError}`));
    $('drift-title').textContent = state.toolId ? `Your ${displayName(state.toolId, null)} config moved` : "A tool's config moved";
    setActionsEnabled(state.toolId !== null && !state.busy);
    return;
  }
  $('drift-title').textContent = `Your ${name} config moved`;
  const lede = element('p', 'drift-lede');
  lede.append(element('strong', null, name),
    "'s config was edited outside Ravo. You can keep your edits, sync back to Ravo's version, or compare side-by-side first.");
  const card = element('div', 'drift-diff');
  card.append(...panes(state.wiring));
  body.append(lede, card, element('p', 'drift-note', 'Ravo only manages the lines it wrote. Your other edits are safe.'));
  setActionsEnabled(!state.busy);
}

function showToast(text, kind = 'info') {
  const toast = $('drift-toast');
  toast.textContent = text;
  toast.dataset.kind = kind;
  toast.hidden = false;
  clearTimeout(state.toastTimer);
  state.toastTimer = setTimeout(() => {
    toast.hidden = true;
    toast.textContent = '';
  }, scaled(TOAST_MS));
}

// Asks the shell to close the window and does not wait for its answer; a
// refusal leaves the window, which still hides when it loses the focus.
function closeWindow() {
  const bridge = window.nativeBridge;
  try {
    const win = bridge && typeof bridge.currentWindow === 'function' ? bridge.currentWindow() : null;
    if (win && typeof win.close === 'function') {
      Promise.resolve(win.close()).catch(() => {});
      return;
    }
  } catch (e) {
    // Falls through to the document's own close.
  }
  window.close();
}

// The window follows the page's two sizes, so the footer is always inside it.
function resizeWindow(size) {
  const bridge = window.nativeBridge;
  if (!bridge || typeof bridge.invoke !== 'function') return;
  bridge.invoke('plugin:window|set_size', { width: size.width, height: size.height }).catch(() => {});
}

async function act(kind) {
  if (state.busy || state.toolId === null) return;
  state.busy = true;
  setActionsEnabled(false);
  const id = state.toolId;
  const name = displayName(id, state.wiring);
  const apply = kind === 'apply';
  try {
    await invoke(apply ? 'connect_tool' : 'disconnect_tool', { id });
    showToast(apply ? `${name} re-wired.` : `${name} disconnected.`, 'ok');
    setTimeout(closeWindow, scaled(CLOSE_AFTER_MS));
  } catch (error) {
    const refused = apply && error && typeof error === 'object' && error.code === 'drift';
    showToast(refused ? refusalHint(id) : formatErr(error), 'error');
    state.busy = false;
    setActionsEnabled(true);
  }
}

function toggleDiff() {
  const body = document.body;
  const expanded = body.dataset.state !== 'expanded';
  body.dataset.state = expanded ? 'expanded' : 'compact';
  document.documentElement.dataset.state = body.dataset.state;
  const toggle = $('drift-toggle-diff');
  toggle.textContent = expanded ? 'Hide diff' : 'Show me the diff';
  toggle.setAttribute('aria-expanded', String(expanded));
  resizeWindow(expanded ? EXPANDED : COMPACT);
}

async function start() {
  $('drift-cancel').addEventListener('click', closeWindow);
  $('drift-keep').addEventListener('click', () => act('keep'));
  $('drift-force').addEventListener('click', () => act('apply'));
  $('drift-toggle-diff').addEventListener('click', toggleDiff);
  document.documentElement.dataset.state = 'compact';

  state.toolId = toolIdFrom(window.location.search);
  if (state.toolId === null) {
    state.loadError = 'Missing tool id in window URL (?tool=<id>).';
    render();
    return;
  }
  try {
    const tools = await invoke('list_tools');
    const list = Array.isArray(tools) ? tools : [];
    state.wiring = list.find((entry) => wiringId(entry) === state.toolId) || null;
  } catch (error) {
    state.loadError = formatErr(error);
  }
  render();
}

if (document.body && document.body.classList.contains('drift') && document.getElementById('drift-body')) start();

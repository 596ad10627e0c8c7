// The drift resolver: one tool whose config was edited after Ravo wrote its
// managed block. Keep the edits (disconnect) or apply Ravo's version again
// (connect); the window closes after either succeeds.

import { bridge, el, errorText, invoke, toaster, toolIdText, toolName } from '../page.js';
import { scaled } from '../time-scale.js';

export const COMPACT = { width: 480, height: 460 };
export const EXPANDED = { width: 560, height: 500 };
const CLOSE_AFTER_MS = 700;
const TOAST_MS = 2500;

const state = {
  toolId: null,
  wiring: null,
  loadError: null,
  busy: false,
  focused: false,
};

const $ = (id) => document.getElementById(id);

const toast = toaster(() => $('drift-toast'), TOAST_MS);

// ---- pure helpers (exported for the page tests) ----

export function toolIdFrom(search) {
  const value = new URLSearchParams(search).get('tool');
  if (value === null) return null;
  const trimmed = value.trim();
  return trimmed === '' ? null : trimmed;
}

export const wiringId = (entry) => toolIdText(entry ? entry.id : undefined);

export const displayName = (id, wiring) => toolName(id, wiring && wiring.descriptor, { otherwise: 'this tool' });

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

export const refusalHint = (id) =>
  `Daemon refused overwrite (no force flag in IPC v1.0). Run: ravo remove ${id} && ravo add ${id}`;

// ---- rendering ----

function pane(kind, title, pairs, placeholder) {
  const box = el('section', `drift-pane drift-pane--${kind}`);
  box.append(el('h2', 'drift-pane-title pane-title', title));
  const list = el('dl', 'drift-pairs');
  for (const [key, value] of pairs) {
    const row = el('div', 'drift-pair');
    const dd = el('dd', 'drift-val mono', value);
    dd.title = value;
    row.append(el('dt', 'drift-key', key), dd);
    list.append(row);
  }
  box.append(list, el('pre', 'drift-placeholder', placeholder.join('\n')));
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
    body.append(el('p', 'drift-error', `Couldn't load tool info: ${state.loadError}`));
    $('drift-title').textContent = state.toolId ? `Your ${displayName(state.toolId, null)} config moved` : "A tool's config moved";
    setActionsEnabled(state.toolId !== null && !state.busy);
    return;
  }
  $('drift-title').textContent = `Your ${name} config moved`;
  const lede = el('p', 'drift-lede');
  lede.append(el('strong', null, name),
    "'s config was edited outside Ravo. You can keep your edits, sync back to Ravo's version, or compare side-by-side first.");
  const card = el('div', 'drift-diff');
  card.append(...panes(state.wiring));
  body.append(lede, card, el('p', 'drift-note', 'Ravo only manages the lines it wrote. Your other edits are safe.'));
  setActionsEnabled(!state.busy);
}

// Asks the shell to close the window and does not wait for its answer; a
// refusal leaves the window, which still hides when it loses the focus.
function closeWindow() {
  const nb = bridge();
  try {
    const win = nb && typeof nb.currentWindow === 'function' ? nb.currentWindow() : null;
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
  if (!bridge()) return;
  invoke('plugin:window|set_size', { width: size.width, height: size.height }).catch(() => {});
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
    toast.show(apply ? `${name} re-wired.` : `${name} disconnected.`, 'ok');
    setTimeout(closeWindow, scaled(CLOSE_AFTER_MS));
  } catch (error) {
    const refused = apply && error && typeof error === 'object' && error.code === 'drift';
    toast.show(refused ? refusalHint(id) : errorText(error), 'error');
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

export async function mount() {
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
    state.loadError = errorText(error);
  }
  render();
}

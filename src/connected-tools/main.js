// The connected-tools view: every tool the daemon knows, its wiring status,
// config file and install time, with re-apply and disconnect per row.
// Everything the daemon sends is inserted as text, never as markup.

import {
  bridge, el, errorText, invoke, setHidden, setTextById, shortPath, syncRows, toaster, toolIdText, toolName,
} from '../page.js';
import { scaled } from '../time-scale.js';

const POLL_INTERVAL_MS = 5000;
const TOAST_MS = 4500;
const DRIFT_PAGE = '../drift/index.html?tool=';

const STATUS_META = {
  routed: { label: 'Routed', suffix: 'routed', rank: 0, actions: ['refresh', 'disconnect'], drift: false },
  drifted: { label: 'Drifted', suffix: 'drifted', rank: 1, actions: ['refresh', 'disconnect'], drift: true },
  disconnected: { label: 'Disconnected', suffix: 'disconnected', rank: 2, actions: ['refresh'], drift: false },
  orphaned: { label: 'Orphaned', suffix: 'orphaned', rank: 3, actions: [], drift: false },
  unconfigured: { label: 'Unconfigured', suffix: 'unconfigured', rank: 4, actions: ['refresh'], drift: false },
};

const state = {
  tools: [],
  loaded: false,
  pollTimer: null,
  keyHandler: null,
  mounted: 0,
};

const $ = (id) => document.getElementById(id);
const own = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

const toast = toaster(() => $('ct-toast'), TOAST_MS);

// ---- pure helpers (exported for the page tests) ----

export function toolIdOf(tool) {
  const id = tool ? tool.id : undefined;
  const text = toolIdText(id);
  if (text !== null) return text;
  return id === undefined || id === null ? '' : String(id);
}

export const displayName = (tool) =>
  toolName(toolIdOf(tool), tool && tool.descriptor, { known: false, otherwise: 'Unknown tool' });

export function statusOf(tool) {
  const status = tool ? tool.status : undefined;
  if (typeof status === 'string') return status;
  if (status && typeof status === 'object') {
    const keys = Object.keys(status);
    if (keys.length > 0) return keys[0];
  }
  return 'unknown';
}

export function statusMeta(status) {
  if (own(STATUS_META, status)) return STATUS_META[status];
  return { label: status || 'Unknown', suffix: 'unknown', rank: 5, actions: ['refresh'], drift: false };
}

const INSTALLED_FORMAT = new Intl.DateTimeFormat('en-US', {
  month: 'short',
  day: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
});

export function fmtInstalled(text) {
  if (typeof text !== 'string' || text === '') return '—';
  const when = new Date(text);
  if (Number.isNaN(when.getTime())) return '—';
  return INSTALLED_FORMAT.format(when);
}

const two = (n) => String(n).padStart(2, '0');

export function fmtClock(when) {
  return `${two(when.getHours())}:${two(when.getMinutes())}:${two(when.getSeconds())}`;
}

export function sortTools(tools) {
  return tools
    .map((tool) => ({ tool, rank: statusMeta(statusOf(tool)).rank, name: displayName(tool) }))
    .sort((a, b) => a.rank - b.rank || a.name.localeCompare(b.name))
    .map((row) => row.tool);
}

export function configPathOf(tool) {
  const receipt = tool && tool.receipt;
  if (receipt && typeof receipt.config_path === 'string' && receipt.config_path !== '') return receipt.config_path;
  const descriptor = tool && tool.descriptor;
  if (descriptor && typeof descriptor.config_path === 'string' && descriptor.config_path !== '') {
    return descriptor.config_path;
  }
  return null;
}

export const statusLine = (count) => `${count} tool${count === 1 ? '' : 's'} found`;

// ---- rendering ----

function cell(extra) {
  return el('td', `ct-td ${extra}`);
}

function rowButton(kind, tool, name) {
  const refresh = kind === 'refresh';
  const button = el('button', `btn ct-btn ${refresh ? 'ct-btn-refresh' : 'ct-btn-disconnect'}`,
    refresh ? 'Refresh' : 'Disconnect');
  button.type = 'button';
  button.title = refresh ? 'Re-apply Ravo managed block' : "Remove Ravo from this tool's config";
  const id = toolIdOf(tool);
  button.addEventListener('click', () => (refresh ? handleRefresh(button, id, name) : handleDisconnect(button, id, name)));
  return button;
}

function renderRow(tool) {
  const id = toolIdOf(tool);
  const name = displayName(tool);
  const meta = statusMeta(statusOf(tool));
  const row = el('tr', `ct-row ct-row-${meta.suffix}`);
  row.dataset.id = id;

  const nameCell = cell('ct-td-name');
  nameCell.append(el('span', 'ct-tool-name', name));
  const version = tool && tool.descriptor ? tool.descriptor.version : null;
  if (version !== undefined && version !== null && version !== '') {
    nameCell.append(el('span', 'ct-tool-version', ` v${version}`));
  }
  nameCell.title = name;

  const statusCell = cell('ct-td-status');
  const badge = el('span', `ct-badge ct-badge-${meta.suffix}`, meta.label);
  statusCell.append(badge);
  if (meta.drift) {
    const link = el('a', 'ct-drift-link', 'Resolve drift');
    link.href = DRIFT_PAGE + encodeURIComponent(id);
    link.target = '_blank';
    link.title = 'Open the drift resolver for this tool';
    link.addEventListener('click', (e) => {
      e.preventDefault();
      openDriftWindow(id);
    });
    statusCell.append(link);
  }

  const path = shortPath(configPathOf(tool));
  const pathCell = cell('ct-td-path mono');
  pathCell.textContent = path;
  pathCell.title = path;

  const receipt = tool && tool.receipt;
  const installedCell = cell('ct-td-installed mono-num');
  installedCell.textContent = fmtInstalled(receipt ? receipt.installed_at : null);

  const actionsCell = cell('ct-td-actions');
  for (const kind of meta.actions) actionsCell.append(rowButton(kind, tool, name));

  row.append(nameCell, statusCell, pathCell, installedCell, actionsCell);
  return row;
}

function render() {
  const loading = $('ct-loading');
  const table = $('ct-table');
  const empty = $('ct-empty');
  const body = $('ct-tbody');
  if (!loading || !table || !empty || !body) return;
  setHidden(loading, state.loaded);
  setHidden(table, !state.loaded || state.tools.length === 0);
  setHidden(empty, !state.loaded || state.tools.length > 0);
  if (!state.loaded || state.tools.length === 0) return;
  // A row is built again only when its tool's record changed.
  syncRows(body, sortTools(state.tools), { key: toolIdOf, signature: (tool) => JSON.stringify(tool), build: renderRow });
}

async function fetchAndRender() {
  try {
    const reply = await invoke('list_tools');
    state.tools = Array.isArray(reply) ? reply : [];
    state.loaded = true;
    render();
    setTextById('ct-last-refresh', `Last refresh: ${fmtClock(new Date())}`);
    setTextById('ct-status-line', statusLine(state.tools.length));
  } catch (error) {
    state.loaded = true;
    render();
    const text = errorText(error);
    setTextById('ct-status-line', `Failed to load: ${text}`);
    toast.show(`Could not load tools: ${text}`, 'error');
  }
}

async function handleRefresh(button, id, name) {
  button.disabled = true;
  button.textContent = '…';
  try {
    await invoke('connect_tool', { id });
    toast.show(`${name} re-wired.`, 'ok');
    await fetchAndRender();
    // A tool whose record did not change keeps its row, and so this button.
    button.disabled = false;
    button.textContent = 'Refresh';
  } catch (error) {
    toast.show(`Refresh failed: ${errorText(error)}`, 'error');
    button.disabled = false;
    button.textContent = 'Refresh';
  }
}

async function handleDisconnect(button, id, name) {
  if (!(await confirmDisconnect(name))) return;
  button.disabled = true;
  button.textContent = '…';
  try {
    await invoke('disconnect_tool', { id });
    toast.show(`${name} disconnected.`, 'ok');
    await fetchAndRender();
    button.disabled = false;
    button.textContent = 'Disconnect';
  } catch (error) {
    toast.show(`Disconnect failed: ${errorText(error)}`, 'error');
    button.disabled = false;
    button.textContent = 'Disconnect';
  }
}

// The dialog lives on the body, outside the table, so re-renders keep it.
function confirmDisconnect(name) {
  return new Promise((resolve) => {
    const overlay = el('div', 'ct-confirm-overlay');
    const dialog = el('div', 'ct-confirm-dialog');
    dialog.setAttribute('role', 'alertdialog');
    dialog.setAttribute('aria-modal', 'true');
    const message = el('p', 'ct-confirm-text',
      `Disconnect ${name} from Ravo? Ravo's managed block will be removed from its config. ` +
      'The pre-install backup remains on disk but cannot be restored through this UI.');
    message.id = 'ct-confirm-text';
    dialog.setAttribute('aria-describedby', message.id);
    const buttons = el('div', 'ct-confirm-actions');
    const cancel = el('button', 'btn secondary', 'Cancel');
    const confirm = el('button', 'btn primary ct-btn-danger', 'Disconnect');
    cancel.type = 'button';
    confirm.type = 'button';
    const answer = (yes) => {
      overlay.remove();
      resolve(yes);
    };
    cancel.addEventListener('click', () => answer(false));
    confirm.addEventListener('click', () => answer(true));
    buttons.append(cancel, confirm);
    dialog.append(message, buttons);
    overlay.append(dialog);
    document.body.append(overlay);
    cancel.focus();
  });
}

// The shell opens no window for a page's own request, so the native drift
// opener gives the page its window (with the bridge) instead.
function openDriftWindow(id) {
  if (bridge()) {
    invoke('open_drift_modal', { toolId: id }).catch((error) => {
      toast.show(`Could not open the drift resolver: ${errorText(error)}`, 'error');
    });
    return;
  }
  window.open(DRIFT_PAGE + encodeURIComponent(id), '_blank');
}

function onKey(e) {
  if ((e.ctrlKey || e.metaKey) && (e.key === 'r' || e.key === 'R')) {
    e.preventDefault();
    fetchAndRender();
    return;
  }
  if (e.key === 'Escape') {
    const cancel = document.querySelector('.ct-confirm-overlay .secondary');
    if (cancel) {
      e.preventDefault();
      e.stopPropagation();
      cancel.click();
    }
  }
}

export async function mount() {
  const visit = ++state.mounted;
  const refreshAll = $('ct-refresh-all');
  if (refreshAll) refreshAll.addEventListener('click', () => fetchAndRender());
  if (state.keyHandler) document.removeEventListener('keydown', state.keyHandler, true);
  state.keyHandler = onKey;
  // Capture, so the open dialog takes Escape before the shell's own handler.
  document.addEventListener('keydown', state.keyHandler, true);
  render();
  await fetchAndRender();
  // Left while the first load was on its way: no timer for a view that is gone.
  if (visit !== state.mounted) return;
  clearInterval(state.pollTimer);
  state.pollTimer = setInterval(fetchAndRender, scaled(POLL_INTERVAL_MS));
}

export function unmount() {
  state.mounted++;
  clearInterval(state.pollTimer);
  state.pollTimer = null;
  if (state.keyHandler) document.removeEventListener('keydown', state.keyHandler, true);
  state.keyHandler = null;
  const overlay = document.querySelector('.ct-confirm-overlay .secondary');
  if (overlay) overlay.click();
  toast.hide();
}

// The set-up wizard: finds the AI coding tools on this computer, makes sure
// the account key is in place, connects the chosen tools in one all-or-nothing
// batch and ends on the live screen. It runs as the shell page's sheet and as
// the page of its own window (index.html), on the same markup (view.html).

import {
  bridge,
  CommandError,
  el,
  enter,
  errorText,
  invoke,
  shortPath,
  toaster,
  toolName as nameOfTool,
} from '../page.js';
import { scaled } from '../time-scale.js';

// Shared with the native key-format check (the build's key prefix).
const KEY_PREFIX = 'rv-';
const KEY_MIN_LENGTH = 20;
const TOAST_MS = 4000;
const SCAN_MIN_MS = 1200;
const ROW_STEP_MS = 380;
const RESCAN_PAUSE_MS = 700;
const SCREENS = ['scan', 'found', 'key', 'wiring', 'live', 'restoring'];
const SIGNED_IN_EVENT = 'ravo://oauth-token-received';
const ERROR_EVENT = 'ravo://error';
const PREFLIGHT_FALLBACK = '~/.ravo/preflight-*';

// Survives unmount; a later mount starts with a scan, which rebuilds it.
const state = {
  detected: [],
  selected: [],
  scanFailed: false,
  signedIn: false,
  // Counts sign-ins, so that a key-status reply sent before one cannot undo it.
  signIns: 0,
  browserSignIn: false,
  wiringRunning: false,
  restoreRunning: false,
  unlisteners: [],
};

let root = null;
let screen = null;
// Bumped by every mount and unmount: work begun under an older value finds
// its markup gone and stops at its next check.
let generation = 0;
const timers = new Set();

// ---------------------------------------------------------------- helpers

const inShell = () => Boolean(window.__ravoShell);

// This page shows a refusal's message alone, without the daemon's code.
const reasonText = (e) => errorText(e, { bare: true });

const $ = (id) => (root ? root.querySelector('#' + id) : null);

// Resolves true after `ms`, or false at once when the wizard is unmounted.
function later(ms) {
  return new Promise((resolve) => {
    const entry = { resolve };
    entry.id = setTimeout(() => {
      timers.delete(entry);
      resolve(true);
    }, ms);
    timers.add(entry);
  });
}

function cancelTimers() {
  for (const entry of timers) {
    clearTimeout(entry.id);
    entry.resolve(false);
  }
  timers.clear();
}

const plural = (n) => (n === 1 ? '' : 's');

const toolId = (tool) => (tool && tool.id !== undefined && tool.id !== null ? String(tool.id) : '');
const toolName = (tool) => nameOfTool(toolId(tool), tool, { known: false });

function nameOf(id) {
  const tool = state.detected.find((t) => toolId(t) === id);
  return tool ? toolName(tool) : id;
}

function iconLetter(tool) {
  const name = tool && typeof tool.name === 'string' ? tool.name.trim() : '';
  const first = Array.from(name !== '' ? name : toolId(tool).trim())[0];
  return first === undefined ? '?' : first;
}

const displayPath = (path) => shortPath(path, '');

function wellFormedKey(text) {
  const key = text.trim();
  return key !== '' && key.startsWith(KEY_PREFIX) && key.length >= KEY_MIN_LENGTH;
}

const notice = toaster(() => $('wizard-toast'), TOAST_MS);
const toast = (text, isError = false) => notice.show(text, isError ? 'error' : 'info');

const CHECK_PATH = 'M20 6 9 17l-5-5';

function icon(pathData, className) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', className);
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  path.setAttribute('d', pathData);
  svg.appendChild(path);
  return svg;
}

// ---------------------------------------------------------------- screens

function show(name) {
  if (!root) return;
  const target = SCREENS.includes(name) ? name : 'scan';
  screen = target;
  for (const node of root.querySelectorAll('[data-screen]')) {
    const shown = node.dataset.screen === target;
    if (node.hidden === shown) {
      node.hidden = !shown;
      if (shown) enter(node);
    }
  }
  if (target === 'scan') runScan();
  else if (target === 'wiring') runWiring();
  else if (target === 'restoring') runRestore();
}

// Back to the found screen as it was last drawn; only from the screens that
// lead there, so a late sign-in never pulls the user off wiring or live.
function returnToFound() {
  if (screen === 'key' || screen === 'found') show('found');
  updatePrimary();
}

async function runScan() {
  const gen = generation;
  const started = Date.now();
  let tools = [];
  let failed = false;
  try {
    const reply = await invoke('detect_tools');
    tools = Array.isArray(reply) ? reply.filter((t) => t && typeof t === 'object') : [];
  } catch (e) {
    failed = true;
    if (gen === generation) toast(`Tool detection failed: ${reasonText(e)}`, true);
  }
  if (gen !== generation) return;
  state.detected = tools;
  state.selected = [...new Set(tools.map(toolId))];
  state.scanFailed = failed;
  const left = scaled(SCAN_MIN_MS) - (Date.now() - started);
  if (left > 0 && !(await later(left))) return;
  if (gen !== generation || screen !== 'scan') return;
  renderFound();
  show('found');
}

function toolRow(tool) {
  const id = toolId(tool);
  const row = el('button', 'wz-tool');
  row.type = 'button';
  row.dataset.toolId = id;
  const on = state.selected.includes(id);
  row.classList.toggle('is-off', !on);
  row.setAttribute('aria-pressed', String(on));
  const path = typeof tool.config_path === 'string' ? tool.config_path : '';
  if (path) row.title = path;
  row.append(
    el('span', 'wz-tool-icon', iconLetter(tool)),
    (() => {
      const text = el('span', 'wz-tool-text');
      text.append(el('span', 'wz-tool-name', toolName(tool)), el('span', 'wz-tool-path', displayPath(path)));
      return text;
    })(),
    (() => {
      const check = el('span', 'wz-check');
      check.appendChild(icon(CHECK_PATH, 'lucide'));
      return check;
    })(),
  );
  return row;
}

function renderFound() {
  const tools = state.detected;
  const title = $('wizard-found-title');
  const lead = $('wizard-found-lead');
  const list = $('wizard-tools');
  list.replaceChildren();
  if (tools.length === 0) {
    title.textContent = state.scanFailed ? "We couldn't finish scanning." : 'Nothing to wire yet.';
    lead.textContent = state.scanFailed ? 'The scan ran into a problem. You can try again from the tray.' : '';
    list.hidden = true;
    $('wizard-found-note').hidden = false;
    $('wizard-reassure').hidden = true;
    updatePrimary();
    return;
  }
  list.hidden = false;
  $('wizard-found-note').hidden = true;
  $('wizard-reassure').hidden = false;
  title.textContent = `Found ${tools.length} tool${plural(tools.length)} you already use.`;

  const names = tools.map((t) => el('span', 'wz-name', toolName(t)));
  lead.replaceChildren();
  names.forEach((span, i) => {
    if (i > 0) lead.append(i === names.length - 1 ? ' and ' : ', ');
    lead.append(span);
  });
  lead.append(' talk to AI models. Ravo routes each request to the right one automatically. ' +
    'You keep using them exactly as you do now.');

  for (const tool of tools) list.appendChild(toolRow(tool));
  updatePrimary();

  const gen = generation;
  const signInsBefore = state.signIns;
  invoke('get_api_key_status').then((status) => Boolean(status && status.configured === true), () => false)
    .then((configured) => {
      if (configured) state.signedIn = true;
      else if (state.signIns === signInsBefore) state.signedIn = false;
      if (gen === generation) updatePrimary();
    });
}

// What the found screen's primary button says and does.
function primaryChoice() {
  const count = state.selected.length;
  if (state.detected.length === 0) return { label: 'Done', run: () => closeWizard() };
  if (!state.signedIn) {
    return {
      label: 'Sign in to Ravo',
      note: 'Your tools route through your Ravo account — sign in to turn routing on.',
      run: () => show('key'),
    };
  }
  if (count === 0) return { label: 'Skip, connect later', run: () => closeWizard() };
  return { label: `Connect ${count} tool${plural(count)} & route`, run: () => show('wiring') };
}

function updatePrimary() {
  const button = $('wizard-primary');
  const note = $('wizard-primary-note');
  if (!button || !note) return;
  const choice = primaryChoice();
  button.textContent = choice.label;
  note.textContent = choice.note || '';
  note.hidden = !choice.note;
}

function toggleTool(row) {
  const id = row.dataset.toolId;
  const at = state.selected.indexOf(id);
  if (at >= 0) state.selected.splice(at, 1);
  else state.selected.push(id);
  for (const other of root.querySelectorAll('.wz-tool')) {
    if (other.dataset.toolId !== id) continue;
    other.classList.toggle('is-off', at >= 0);
    other.setAttribute('aria-pressed', String(at < 0));
  }
  updatePrimary();
}

// ---------------------------------------------------------------- key

function markSignedIn() {
  state.signedIn = true;
  state.signIns += 1;
}

function refreshKeyHint() {
  const field = $('wizard-key');
  const status = $('wizard-key-status');
  const use = $('wizard-use-key');
  if (!field || !status || !use) return;
  const key = field.value.trim();
  status.classList.remove('is-ok', 'is-error');
  if (key === '') {
    status.textContent = '';
    use.disabled = true;
  } else if (wellFormedKey(key)) {
    status.textContent = `Looks valid, ending in …${key.slice(-4)}.`;
    status.classList.add('is-ok');
    use.disabled = false;
  } else {
    status.textContent = `Should start with ${KEY_PREFIX} and be at least ${KEY_MIN_LENGTH} characters.`;
    status.classList.add('is-error');
    use.disabled = true;
  }
}

function showSignInBusy() {
  const button = $('wizard-signin');
  if (!button) return;
  button.disabled = state.browserSignIn;
  if (state.browserSignIn) button.setAttribute('aria-busy', 'true');
  else button.removeAttribute('aria-busy');
}

// The sign-in outlives a closed sheet: its outcome is shown by whichever
// mount is current when it ends, and a reopened sheet keeps the button busy.
async function signInWithBrowser() {
  if (state.browserSignIn) return;
  toast('Opening your browser to sign in…');
  state.browserSignIn = true;
  showSignInBusy();
  let failure = null;
  let ok = false;
  try {
    await invoke('begin_browser_signin');
    ok = true;
  } catch (e) {
    failure = e;
  }
  state.browserSignIn = false;
  if (ok) markSignedIn();
  if (!root) return;
  showSignInBusy();
  if (!ok) {
    toast(`Sign-in failed: ${reasonText(failure)}`, true);
    return;
  }
  returnToFound();
  toast('Signed in.');
}

async function useKey() {
  const field = $('wizard-key');
  if (!field) return;
  const key = field.value.trim();
  if (!wellFormedKey(key)) {
    toast(`Key format looks off. Check the ${KEY_PREFIX} prefix and length.`, true);
    return;
  }
  const gen = generation;
  $('wizard-use-key').disabled = true;
  try {
    await invoke('set_api_key', { apiKey: key });
  } catch (e) {
    if (gen !== generation) return;
    toast(`Could not save key: ${reasonText(e)}`, true);
    refreshKeyHint();
    return;
  }
  markSignedIn();
  if (gen !== generation) return;
  // The key is stored now; it need not stay in the page.
  field.value = '';
  refreshKeyHint();
  returnToFound();
}

function onSignedInEvent() {
  // The event names the sign-in by its state only; it carries no key.
  markSignedIn();
  if (screen === 'key') {
    show('found');
    updatePrimary();
  } else {
    toast('Sign-in completed.');
    updatePrimary();
  }
}

function onErrorEvent(event) {
  toast(`Sign-in failed: ${reasonText(event ? event.payload : event)}`, true);
}

// ---------------------------------------------------------------- wiring

function progressRow(name) {
  const row = el('li', 'wz-step is-running');
  const mark = el('span', 'wz-step-mark');
  mark.setAttribute('aria-hidden', 'true');
  row.append(mark, ' ', el('span', 'wz-step-name', name));
  return row;
}

function markRow(row, outcome) {
  row.classList.remove('is-running', 'is-done', 'is-failed', 'is-unknown');
  row.classList.add(outcome);
  row.dataset.outcome = outcome.slice(3);
}

function drawRows(listId, ids) {
  const list = $(listId);
  list.replaceChildren(...ids.map((id) => progressRow(nameOf(id))));
  return Array.from(list.children);
}

// Only a refusal that the daemon decided (its own code) or the bridge made
// (no request sent) proves that nothing changed. An "internal" failure may be
// a time-out or a dropped connection after the daemon began, so the outcome
// is unknown.
function refusedBeforeAnyChange(rejection) {
  const reason = rejection instanceof CommandError ? rejection.reason : rejection;
  if (typeof reason === 'string') return true;
  return Boolean(reason && typeof reason === 'object' && typeof reason.code === 'string' && reason.code !== 'internal');
}

function rollbackText(result) {
  const failed = result.failed || {};
  const tool = toolId({ id: failed.tool });
  const rollbackFailures = Array.isArray(result.rollback_failures) ? result.rollback_failures : [];
  if (rollbackFailures.length > 0) {
    const names = rollbackFailures.map((f) => toolId({ id: f && f.tool })).join(', ');
    const preflight = typeof result.preflight_path === 'string' && result.preflight_path !== ''
      ? displayPath(result.preflight_path) : PREFLIGHT_FALLBACK;
    return `${tool} failed; rollback also failed for: ${names}. Restore from ${preflight} if a tool misbehaves.`;
  }
  const reason = typeof failed.reason === 'string' && failed.reason !== '' ? failed.reason : 'unknown';
  return `${tool} failed (${reason}). Everything was rolled back, no configs changed.`;
}

async function runWiring() {
  if (state.wiringRunning) return;
  state.wiringRunning = true;
  const gen = generation;
  try {
    const ids = state.selected.slice();
    const foot = $('wizard-wiring-foot');
    foot.hidden = true;
    const rows = drawRows('wizard-wiring-list', ids);

    const ended = (text, mark) => {
      for (const row of rows) markRow(row, mark);
      toast(text, true);
      foot.hidden = false;
    };

    let result;
    try {
      result = await invoke('connect_tools_batch', { ids });
    } catch (e) {
      if (gen !== generation) return;
      if (refusedBeforeAnyChange(e)) ended(`Wiring failed: ${reasonText(e)}. No tools were changed.`, 'is-failed');
      else {
        ended(`Wiring did not finish: ${reasonText(e)}. Some tools may already be connected; ` +
          'check the Tools view before trying again.', 'is-unknown');
      }
      return;
    }
    if (gen !== generation) return;
    if (result && result.failed !== undefined && result.failed !== null) {
      ended(rollbackText(result), 'is-failed');
      return;
    }

    for (const row of rows) {
      if (!(await later(scaled(ROW_STEP_MS))) || gen !== generation) return;
      markRow(row, 'is-done');
    }
    if (!(await later(scaled(ROW_STEP_MS))) || gen !== generation) return;

    invoke('launch_agent_register').catch((e) => {
      const message = reasonText(e);
      if (!/unsupported/i.test(message)) console.warn('launch_agent_register failed:', message);
    });
    const count = result && Array.isArray(result.installed) ? result.installed.length : ids.length;
    $('wizard-live-text').textContent = `Your ${count} tool${plural(count)} now route through Ravo. ` +
      'Open any of them and the right model gets picked automatically.';
    show('live');
  } finally {
    state.wiringRunning = false;
  }
}

// ---------------------------------------------------------------- restore

async function runRestore() {
  if (state.restoreRunning) return;
  state.restoreRunning = true;
  const gen = generation;
  let reply;
  let rows = [];
  try {
    const ids = state.detected.length > 0 ? state.detected.map(toolId) : state.selected.slice();
    rows = drawRows('wizard-restore-list', ids).map((row, i) => [ids[i], row]);
    reply = await invoke('reset_all');
  } catch (e) {
    state.restoreRunning = false;
    if (gen !== generation) return;
    for (const [, row] of rows) markRow(row, 'is-failed');
    toast(`Restore failed: ${reasonText(e)}`, true);
    return;
  }
  state.restoreRunning = false;
  if (gen !== generation) return;
  const failed = (reply && Array.isArray(reply.failed) ? reply.failed : []).map((f) => toolId({ id: f && f.tool }));
  for (const [id, row] of rows) markRow(row, failed.includes(id) ? 'is-failed' : 'is-done');
  if (failed.length > 0) {
    toast(`Some tools could not be restored: ${failed.join(', ')}. Check Diagnostics from the tray.`, true);
  }
  state.selected = [];
  if (!(await later(scaled(RESCAN_PAUSE_MS))) || gen !== generation) return;
  show('scan');
}

// ---------------------------------------------------------------- leaving

function closeWizard(view) {
  if (inShell()) {
    try {
      window.__ravoShell.closeSheet(view);
    } catch (e) {
      // The message below closes the sheet as well.
    }
    try {
      window.postMessage(view ? { type: 'ravo:wizard-done', view } : { type: 'ravo:wizard-done' }, '/');
    } catch (e) {
      // Nothing more to try: the shell's own controls still close the sheet.
    }
    return;
  }
  invoke('close_wizard').catch((e) => console.warn('close_wizard failed:', reasonText(e)));
}

function showDashboard() {
  if (inShell()) {
    closeWizard('activity');
    return;
  }
  const gen = generation;
  invoke('open_routing_inspector').then(() => closeWizard(), (e) => {
    if (gen === generation) toast(`Could not open the inspector: ${reasonText(e)}`, true);
  });
}

// ---------------------------------------------------------------- input

const ACTIONS = {
  skip: () => closeWizard(),
  'to-key': () => primaryChoice().run(),
  'back-to-found': () => {
    show('found');
    updatePrimary();
  },
  'signin-browser': () => signInWithBrowser(),
  'use-key': () => useKey(),
  'retry-wiring': () => show('wiring'),
  'show-dashboard': () => showDashboard(),
  replay: () => show('restoring'),
};

function onClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target || !root) return;
  const row = target.closest('.wz-tool');
  if (row && root.contains(row)) {
    toggleTool(row);
    return;
  }
  const control = target.closest('[data-action]');
  if (!control || !root.contains(control) || control.disabled) return;
  const action = control.dataset.action;
  if (Object.prototype.hasOwnProperty.call(ACTIONS, action)) ACTIONS[action]();
  else console.warn('unknown action:', action);
}

function onInput(e) {
  if (e.target && e.target.id === 'wizard-key') refreshKeyHint();
}

function onKeyDown(e) {
  if (e.key !== 'Enter' || !e.target || e.target.id !== 'wizard-key') return;
  e.preventDefault();
  const use = $('wizard-use-key');
  if (use && !use.disabled) useKey();
}

function subscribe(gen) {
  const nb = bridge();
  const events = [[SIGNED_IN_EVENT, onSignedInEvent], [ERROR_EVENT, onErrorEvent]];
  for (const [event, handler] of events) {
    let subscribed;
    try {
      if (!nb || typeof nb.listen !== 'function') throw new Error('the command bridge is unavailable');
      subscribed = Promise.resolve(nb.listen(event, (payload) => {
        if (gen === generation) handler(payload);
      }));
    } catch (e) {
      subscribed = Promise.reject(e);
    }
    subscribed.then((stop) => {
      if (typeof stop !== 'function') return;
      // Unmounted while the subscription was on its way: end it at once.
      if (gen === generation) state.unlisteners.push(stop);
      else endSubscription(stop);
    }, (e) => console.warn('event.listen failed:', reasonText(e)));
  }
}

function endSubscription(stop) {
  try {
    Promise.resolve(stop()).catch(() => {});
  } catch (e) {
    // Ending a subscription cannot fail in a way the page could act on.
  }
}

// ---------------------------------------------------------------- module

export function mount(host) {
  if (root) unmount();
  root = host || document.body;
  generation += 1;
  root.addEventListener('click', onClick);
  root.addEventListener('input', onInput);
  root.addEventListener('keydown', onKeyDown);
  const field = $('wizard-key');
  if (field) field.placeholder = `${KEY_PREFIX}ravo-…  paste an existing key`;
  refreshKeyHint();
  showSignInBusy();
  subscribe(generation);
  show('scan');
}

export function unmount() {
  if (!root) return;
  generation += 1;
  root.removeEventListener('click', onClick);
  root.removeEventListener('input', onInput);
  root.removeEventListener('keydown', onKeyDown);
  cancelTimers();
  notice.hide();
  for (const stop of state.unlisteners.splice(0)) endSubscription(stop);
  root = null;
  screen = null;
}

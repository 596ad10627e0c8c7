// Settings: local preferences kept in page storage (the daemon does not serve
// them yet), the versions, "Re-run setup" and the reset.

import { bridge, el, errorText, invoke, toaster, toolName } from '../page.js';

export const STORAGE_KEY = 'ravo.settings.v1';
const TOAST_MS = 3200;

const DEFAULT_LOCAL = Object.freeze({
  default_tier: 'ravo-auto',
  cost_cap_usd: null,
  launch_at_login: true,
  update_channel: 'stable',
  telemetry_enabled: false,
  tool_data_share: Object.freeze({}),
});

const fallbackTiers = [
  { id: 'ravo-auto', label: 'Autopilot', description: 'Ravo picks per request', recommended: true },
  { id: 'ravo-fast', label: 'Express Lane', description: 'Fastest + cheapest', recommended: false },
  { id: 'ravo-standard', label: 'Daily Driver', description: 'Balanced cost/quality', recommended: false },
  { id: 'ravo-reasoning', label: 'Deep Thought', description: 'Best quality, slower', recommended: false },
];

// Launch at login follows what the platform reports, not the local record.
const LAUNCH_REASON = 'Not available on Linux yet: add Ravo to your desktop\'s startup applications instead.';

export function defaults() {
  return { ...DEFAULT_LOCAL, tool_data_share: {} };
}

// The stored text laid over the defaults; anything unreadable gives the defaults.
export function parseLocal(textValue) {
  if (textValue === null || textValue === undefined || textValue === '') return defaults();
  let stored;
  try {
    stored = JSON.parse(textValue);
  } catch (e) {
    return defaults();
  }
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return defaults();
  const share = stored.tool_data_share && typeof stored.tool_data_share === 'object' ? stored.tool_data_share : {};
  return { ...defaults(), ...stored, tool_data_share: { ...share } };
}

// The cost-cap field: {value} (a number or null for no cap) or {invalid}.
// A number field reports unparsable text as empty, so badInput is asked too.
export function parseCostCap(raw, badInput) {
  const trimmed = String(raw === undefined || raw === null ? '' : raw).trim();
  if (badInput) return { invalid: true };
  if (trimmed === '') return { value: null };
  const n = Number(trimmed);
  if (!Number.isFinite(n) || n < 0) return { invalid: true };
  return { value: n };
}

export function toolDisplayName(wiring) {
  const descriptor = wiring && wiring.descriptor;
  return toolName(String(wiring && !isNothing(wiring.id) ? wiring.id : descriptor && descriptor.id), descriptor);
}

function isNothing(v) {
  return v === undefined || v === null;
}

function readStorage() {
  try {
    return window.localStorage.getItem(STORAGE_KEY);
  } catch (e) {
    return null;
  }
}

function saveLocal() {
  try {
    window.localStorage.setItem(STORAGE_KEY, JSON.stringify(state));
  } catch (e) {
    // A full or refused storage leaves the page working on its in-memory copy.
  }
}

let state = parseLocal(readStorage());

// Per mount.
let tiers = fallbackTiers;
let tools = [];
let daemon = null;
let toolsErr = null;
let daemonErr = null;
let launchStatus = null;
let appVersion = '';
let els = null;
const toast = toaster(() => document.getElementById('settings-toast'), TOAST_MS);
let generation = 0;

async function readAppVersion() {
  try {
    const nb = bridge();
    const version = nb && nb.app && typeof nb.app.getVersion === 'function' ? await nb.app.getVersion() : '';
    return typeof version === 'string' ? version : '';
  } catch (e) {
    return '';
  }
}

function hint(textValue) {
  return el('p', 'settings-hint muted', textValue);
}

function section(title, ...content) {
  const node = el('section', 'settings-section');
  node.append(el('h2', 'settings-section-title', title), ...content);
  return node;
}

// Marks the section that the sidebar entry `panel` scrolls to.
const sidebarTarget = (node, panel) => {
  node.dataset.panel = panel;
  return node;
};

function checkbox(id, checked) {
  const box = document.createElement('input');
  box.type = 'checkbox';
  if (id) box.id = id;
  box.checked = checked;
  return box;
}

function toggleControl(id, label, checked, hintText) {
  const wrap = el('div', 'settings-control');
  const labelNode = el('label', 'settings-toggle-label');
  labelNode.htmlFor = id;
  const box = checkbox(id, checked);
  labelNode.append(box, document.createTextNode(` ${label}`));
  wrap.append(labelNode);
  if (hintText) wrap.append(hint(hintText));
  return { wrap, box };
}

// Where a preference lives in the record: one key, or one tool's capture.
const field = (key) => ({ get: () => state[key], set: (value) => { state[key] = value; } });
const toolShare = (id) => ({
  get: () => state.tool_data_share[id] !== false,
  set: (value) => { state.tool_data_share = { ...state.tool_data_share, [id]: value }; },
});

// One change: store the new value, ask the stub, and when it refuses put
// back the value this change remembered, in the record and in the control.
async function tryMutate(slot, next, command, args, restoreControl, previous = slot.get()) {
  slot.set(next);
  saveLocal();
  try {
    await invoke(command, args);
    return true;
  } catch (e) {
    toast.show(errorText(e), 'warn');
    slot.set(previous);
    saveLocal();
    restoreControl(previous);
    return false;
  }
}

function tierSection() {
  const control = el('div', 'settings-control');
  const select = el('select', 'settings-select');
  select.id = 'default-tier';
  for (const tier of tiers) {
    const id = isNothing(tier.id) ? '' : String(tier.id);
    const option = document.createElement('option');
    option.value = id;
    const label = isNothing(tier.label) ? '' : String(tier.label);
    option.textContent = label ? (tier.description ? `${label} — ${tier.description}` : label) : id;
    option.selected = id === state.default_tier;
    select.append(option);
  }
  const chosen = tiers.find((t) => String(t.id) === state.default_tier);
  if (!chosen) select.selectedIndex = -1;
  const hintText = !chosen ? 'Pick a default tier.' : chosen.recommended ? 'Recommended — Ravo picks per request.'
    : (chosen.description || '');
  select.addEventListener('change', () => {
    tryMutate(field('default_tier'), select.value, 'set_default_tier', { tier: select.value }, (previous) => {
      select.value = previous;
      if (select.value !== previous) select.selectedIndex = -1;
    });
  });
  control.append(select);
  return section('Default tier', control, hint(hintText));
}

function costSection() {
  const row = el('div', 'settings-control settings-control--row');
  const input = el('input', 'settings-input settings-input--money');
  input.id = 'cost-cap';
  input.type = 'number';
  input.min = '0';
  input.step = '0.5';
  input.placeholder = 'no cap';
  input.value = isNothing(state.cost_cap_usd) ? '' : String(state.cost_cap_usd);
  const save = el('button', 'secondary', 'Save');
  save.type = 'button';
  const onSave = () => {
    const parsed = parseCostCap(input.value, input.validity && input.validity.badInput);
    if (parsed.invalid) {
      toast.show('Cost cap must be a non-negative number.', 'error');
      return;
    }
    tryMutate(field('cost_cap_usd'), parsed.value, 'set_cost_cap', { usdPerDay: parsed.value }, (previous) => {
      input.value = isNothing(previous) ? '' : String(previous);
    });
  };
  save.addEventListener('click', onSave);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') onSave();
  });
  row.append(el('span', 'settings-prefix', '$'), input, el('span', 'settings-suffix muted', 'per day'), save);
  return section('Cost cap', row, hint('Leave blank for no cap. We notify at 50/80/100%.'));
}

function privacySection() {
  if (toolsErr !== null) return section('Privacy', hint('Tool list unavailable — start the daemon to manage per-tool privacy.'));
  const rows = (Array.isArray(tools) ? tools : []).filter((w) => w && (!isNothing(w.id) || w.descriptor));
  if (rows.length === 0) return section('Privacy', hint('No tools wired yet. Connect a tool to manage per-tool data sharing.'));
  const listNode = el('ul', 'settings-list');
  for (const wiring of rows) {
    const key = String(isNothing(wiring.id) ? wiring.descriptor.id : wiring.id);
    const item = el('li', 'settings-list-row');
    const label = el('label', 'settings-toggle-label');
    const rendered = state.tool_data_share[key] !== false;
    const box = checkbox(null, rendered);
    label.append(box, document.createTextNode(' Allow prompt + response capture'));
    // A refusal puts back the state the page rendered, whatever changed since.
    box.addEventListener('change', () => {
      const allow = box.checked;
      tryMutate(toolShare(key), allow, 'set_tool_data_share', { toolId: key, allow }, () => {
        box.checked = rendered;
      }, rendered);
    });
    item.append(el('span', 'settings-tool-name', toolDisplayName(wiring)), label);
    listNode.append(item);
  }
  return section('Privacy', listNode, hint("Disabling capture also hides this tool's traffic in the Inspector."));
}

function startupSection() {
  const available = launchStatus !== null && launchStatus !== 'Unsupported' && launchStatus !== 'NotFound';
  const on = launchStatus === 'Registered' || launchStatus === 'RequiresApproval';
  const { wrap, box } = toggleControl('launch-at-login', 'Launch Ravo at login', available && on,
    available ? null : LAUNCH_REASON);
  box.disabled = !available;
  box.addEventListener('change', async () => {
    const next = box.checked;
    const ok = await tryMutate(field('launch_at_login'), next, 'set_launch_at_login', { enabled: next }, () => {});
    box.checked = ok ? next : !next;
  });
  return section('Startup', wrap);
}

function channelSection() {
  const control = el('div', 'settings-control settings-control--inline');
  for (const [value, label] of [['stable', 'Stable'], ['beta', 'Beta']]) {
    const wrap = el('label', 'settings-radio-label');
    const radio = document.createElement('input');
    radio.type = 'radio';
    radio.name = 'update-channel';
    radio.id = `update-channel-${value}`;
    radio.value = value;
    radio.checked = state.update_channel === value;
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      tryMutate(field('update_channel'), value, 'set_update_channel', { channel: value }, (previous) => {
        radio.checked = false;
        const back = document.getElementById(`update-channel-${previous}`);
        if (back) back.checked = true;
      });
    });
    wrap.append(radio, document.createTextNode(` ${label}`));
    control.append(wrap);
  }
  return section('Update channel', control, hint('Beta receives auto-updates 1–2 weeks before Stable.'));
}

function telemetrySection() {
  const { wrap, box } = toggleControl('telemetry', 'Share anonymous usage telemetry', state.telemetry_enabled === true,
    'Off by default. We never send prompts, responses, or API keys.');
  box.addEventListener('change', async () => {
    const next = box.checked;
    const ok = await tryMutate(field('telemetry_enabled'), next, 'set_telemetry', { enabled: next }, () => {});
    box.checked = ok ? next : !next;
  });
  return section('Telemetry', wrap);
}

function aboutSection() {
  const dl = el('dl', 'settings-about');
  const d = daemon || {};
  const rows = [
    ['App version', appVersion || '—'],
    ['Daemon version', daemon ? (d.daemon_version || '—') : 'unavailable'],
    ['IPC version', d.ipc_version || '—'],
    ['Upstream', d.upstream_base || '—'],
  ];
  for (const [k, v] of rows) dl.append(el('dt', null, k), el('dd', null, v));
  const actions = el('div', 'settings-about-actions');
  const rerun = el('button', 'secondary', 'Re-run setup');
  rerun.type = 'button';
  rerun.addEventListener('click', () => {
    invoke('open_wizard').catch((e) => toast.show(errorText(e), 'error'));
  });
  actions.append(rerun);
  const parts = [dl, actions];
  if (daemonErr !== null) parts.push(hint("Daemon unreachable — version info will refresh once it's running."));
  return sidebarTarget(section('About', ...parts), 'about');
}

function dangerSection() {
  const actions = el('div', 'settings-about-actions');
  const reset = el('button', 'danger', 'Reset Ravo Desktop');
  reset.type = 'button';
  reset.id = 'settings-reset';
  reset.addEventListener('click', askReset);
  actions.append(reset);
  return sidebarTarget(section('Danger Zone', actions), 'danger');
}

function render() {
  if (!els) return;
  els.body.replaceChildren(sidebarTarget(tierSection(), 'general'), costSection(),
    sidebarTarget(privacySection(), 'privacy'), startupSection(), channelSection(), telemetrySection(), aboutSection(),
    dangerSection());
}

async function refresh() {
  const mine = ++generation;
  const [tierReply, toolReply, statusReply, launchReply] = await Promise.allSettled([
    invoke('list_tiers'), invoke('list_tools'), invoke('daemon_status'), invoke('launch_agent_status'),
  ]);
  if (mine !== generation) return;
  tiers = tierReply.status === 'fulfilled' && Array.isArray(tierReply.value) ? tierReply.value : fallbackTiers;
  tools = toolReply.status === 'fulfilled' && Array.isArray(toolReply.value) ? toolReply.value : [];
  toolsErr = toolReply.status === 'rejected' ? (toolReply.reason ?? 'Unknown error.') : null;
  daemon = statusReply.status === 'fulfilled' && statusReply.value && typeof statusReply.value === 'object'
    ? statusReply.value : null;
  daemonErr = daemon === null ? (statusReply.reason ?? 'Unknown error.') : null;
  launchStatus = launchReply.status === 'fulfilled' && typeof launchReply.value === 'string' ? launchReply.value : null;
  render();
}

function failedTools(summary) {
  const failed = summary && Array.isArray(summary.failed) ? summary.failed : [];
  return failed.map((f) => {
    const id = f && !isNothing(f.tool) ? String(f.tool) : '?';
    const name = toolName(id, null);
    return f && f.reason ? `${name} (${f.reason})` : name;
  });
}

// A reset is reported as done only when every tool was unwired and the key cleared.
async function runReset() {
  const confirm = document.getElementById('reset-confirm-btn');
  if (confirm) confirm.disabled = true;
  try {
    let summary;
    try {
      summary = await invoke('reset_all');
    } catch (e) {
      toast.show(errorText(e), 'error');
      return;
    }
    const left = failedTools(summary);
    if (left.length > 0) {
      toast.show(`Reset stopped: could not unwire ${left.join(', ')}. The API key and local settings were kept.`, 'error');
      await refresh();
      return;
    }
    try {
      await invoke('clear_api_key');
    } catch (e) {
      toast.show(`Every tool was unwired, but the API key could not be cleared: ${errorText(e)}`, 'error');
      await refresh();
      return;
    }
    state = defaults();
    saveLocal();
    toast.show('Ravo Desktop reset.', 'ok');
    await refresh();
  } finally {
    if (confirm) confirm.disabled = false;
  }
}

function askReset() {
  const dialog = els && els.dialog;
  if (!dialog || typeof dialog.showModal !== 'function') {
    if (window.confirm('Reset Ravo Desktop? This unwires every tool and clears the API key.')) runReset();
    return;
  }
  dialog.returnValue = '';
  dialog.addEventListener('close', () => {
    if (dialog.returnValue === 'confirm') runReset();
  }, { once: true });
  dialog.showModal();
}

function wireSidebar() {
  for (const item of document.querySelectorAll('.settings-nav-item')) {
    item.addEventListener('click', () => {
      for (const other of document.querySelectorAll('.settings-nav-item')) {
        other.classList.toggle('active', other === item);
        other.setAttribute('aria-selected', other === item ? 'true' : 'false');
      }
      const target = els ? els.body.querySelector(`.settings-section[data-panel="${item.dataset.panel}"]`) : null;
      if (target) target.scrollIntoView({ block: 'start', behavior: 'smooth' });
    });
  }
  const quit = document.querySelector('.settings-quit-link');
  if (quit) quit.addEventListener('click', quitApp);
}

function quitApp() {
  invoke('quit_app').catch((e) => toast.show(errorText(e), 'error'));
}

// Ctrl+Q, the key the sidebar's "Quit Ravo" names.
function onKeydown(e) {
  if (!e.ctrlKey || e.altKey || e.shiftKey || e.metaKey || (e.key !== 'q' && e.key !== 'Q')) return;
  e.preventDefault();
  quitApp();
}

export async function mount() {
  els = {
    body: document.getElementById('settings-body'),
    dialog: document.getElementById('reset-dialog'),
  };
  wireSidebar();
  document.removeEventListener('keydown', onKeydown);
  document.addEventListener('keydown', onKeydown);
  appVersion = await readAppVersion();
  await refresh();
}

export function unmount() {
  document.removeEventListener('keydown', onKeydown);
  toast.hide();
  generation++;
  els = null;
}

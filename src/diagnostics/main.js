// Diagnostics: the health report, a routing test and the support bundle.
// Every value from the daemon is set as text, never as markup.

import { el, errorText as commandText, invoke, setText, shortPath, toaster, toolIdText } from '../page.js';
import { scaled } from '../time-scale.js';

const TABS = ['health', 'routing', 'bundle'];
const TOAST_MS = 4500;
const SHOWN_MS = 900;
const MAX_ERRORS = 20;
// While the report cannot be had, the Health tab asks again this often, so
// that a daemon that comes back is seen without a manual refresh.
const RETRY_MS = 4000;
const PILL_GLYPHS = { ok: '●', warn: '⚠', err: '✗', idle: '○' };

export const ENV_BLOCK = [
  '# Reproduce a tool call under Ravo:',
  'export OPENAI_BASE_URL=http://127.0.0.1:7878/v1',
  'export ANTHROPIC_BASE_URL=http://127.0.0.1:7878/v1',
  'export RAVO_PROXY=http://127.0.0.1:7878',
  '# (your existing OPENAI_API_KEY / ANTHROPIC_API_KEY get forwarded)',
].join('\n');

// Kept for the life of the page, across visits.
let activeTab = 'health';
let healthInflight = false;
let retryTimer = null;
const toast = toaster(() => $('diag-toast'), TOAST_MS);
let shownTimer = null;

const $ = (id) => document.getElementById(id);
const isNothing = (v) => v === undefined || v === null;

export function formatUptime(secs) {
  if (isNothing(secs)) return '—';
  const n = Number(secs);
  const s = Number.isFinite(n) && n > 0 ? Math.trunc(n) : 0;
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d}d ${h}h ${m}m`;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m`;
  return `${s}s`;
}

// The clock part of an RFC 3339 stamp, zone dropped, its fraction cut to
// milliseconds at most.
export function formatTs(ts) {
  if (isNothing(ts) || ts === '') return '—';
  const raw = String(ts);
  const t = raw.indexOf('T');
  if (t < 0) return raw;
  const rest = raw.slice(t + 1);
  const cut = rest.search(/[Z+-]/);
  const clock = cut < 0 ? rest : rest.slice(0, cut);
  return clock.replace(/(\.\d{1,3})\d+$/, '$1');
}

export function formatUsd(amount) {
  if (isNothing(amount) || typeof amount !== 'number' || Number.isNaN(amount)) return '—';
  if (amount < 0.0001) return '<$0.0001';
  if (amount < 0.01) return `$${amount.toFixed(5)}`;
  if (amount < 1) return `$${amount.toFixed(4)}`;
  return `$${amount.toFixed(3)}`;
}

// This view shows a refusal's message alone, without the daemon's code.
export const errorText = (error) => commandText(error, { bare: true });

export function confidenceText(category, confidence) {
  if (isNothing(category) || category === '') return '—';
  if (isNothing(confidence) || typeof confidence !== 'number') return String(category);
  return `${category} · ${Math.round(confidence * 100)}%`;
}

function toolName(tool) {
  const id = toolIdText(tool);
  if (id !== null) return id;
  if (tool && typeof tool === 'object' && !isNothing(tool.id)) return String(tool.id);
  return String(tool);
}

const list = (v) => (Array.isArray(v) ? v : []);

// The System rows as [name, state, text], from a report.
export function systemRows(report) {
  const r = report || {};
  const rows = list(r.tools_health);
  const errors = list(r.recent_errors);
  const tls = isNothing(r.upstream_tls_valid) ? 'TLS: unchecked' : r.upstream_tls_valid ? 'TLS valid' : 'TLS invalid';
  const latency = isNothing(r.upstream_latency_ms) ? '—' : `${r.upstream_latency_ms}ms`;
  const wired = rows.filter((t) => t && t.wired).length;
  const drifted = rows.filter((t) => t && t.drift_detected).length;
  let manifest;
  if (rows.length === 0) manifest = ['idle', 'No tools wired'];
  else {
    const state = wired === 0 ? 'idle' : drifted > 0 ? 'warn' : 'ok';
    manifest = [state, `${wired} of ${rows.length} wired${drifted > 0 ? ` · ${drifted} drifted` : ''}`];
  }
  return [
    ['Daemon', Number(r.daemon_uptime_secs) > 0 ? 'ok' : 'warn', `Running · uptime ${formatUptime(r.daemon_uptime_secs)}`],
    ['Ravo API', r.upstream_reachable ? 'ok' : 'err',
      r.upstream_reachable ? `Reachable · ${latency} · ${tls}` : `Unreachable · ${tls}`],
    ['Manifest', ...manifest],
    ['Recent activity', errors.length === 0 ? 'ok' : 'warn',
      errors.length === 0 ? 'No errors in window' : `${errors.length} ${errors.length === 1 ? 'error' : 'errors'} in window`],
  ];
}

// One tool row's [state, text]: the first rule that holds decides.
export function toolPill(row) {
  const t = row || {};
  const time = formatTs(t.last_request_ts);
  const outcome = isNothing(t.last_request_outcome) ? '' : String(t.last_request_outcome);
  if (t.drift_detected) return ['warn', outcome ? `drift · last ${time} ${outcome}` : `drift · last ${time}`];
  if (!t.wired) return ['err', 'not wired'];
  if (outcome) return [/^ok/i.test(outcome) ? 'ok' : 'err', `last ${time} · ${outcome}`];
  return ['ok', 'wired · no traffic this session'];
}

function pill(state, text) {
  const tone = Object.prototype.hasOwnProperty.call(PILL_GLYPHS, state) ? state : 'idle';
  const node = el('span', `diag-pill diag-pill-${tone}`);
  node.append(el('span', 'diag-pill-dot', PILL_GLYPHS[tone]), el('span', 'diag-pill-label', text));
  return node;
}

function nameRow(name, state, text, extraClass) {
  const row = el('div', extraClass ? `diag-row ${extraClass}` : 'diag-row');
  row.append(el('div', 'diag-row-name', name), pill(state, text));
  return row;
}

function renderMetrics(report) {
  const r = report || {};
  const set = (id, text) => {
    const node = $(id);
    if (node) node.textContent = text;
  };
  set('metric-daemon', `Up · ${formatUptime(r.daemon_uptime_secs)}`);
  set('metric-upstream', r.upstream_reachable
    ? `Reachable${isNothing(r.upstream_latency_ms) ? '' : ` · ${r.upstream_latency_ms} ms`}` : 'Unreachable');
  set('metric-upstream-sub', isNothing(r.upstream_tls_valid) ? 'TLS unchecked' : r.upstream_tls_valid ? 'TLS ✓' : 'TLS ✗');
  const rows = list(r.tools_health);
  set('metric-tools', `${rows.filter((t) => t && t.wired).length} of ${rows.length} wired`);
  set('metric-tools-sub', isNothing(r.generated_at) ? '—' : `report at ${formatTs(r.generated_at)} UTC`);
}

function renderHealth(report) {
  const r = report || {};
  renderMetrics(r);

  const system = $('health-system');
  system.replaceChildren(...systemRows(r).map(([name, state, text]) => nameRow(name, state, text)));

  const tools = $('health-tools');
  const rows = list(r.tools_health);
  if (rows.length === 0) {
    tools.replaceChildren(el('div', 'diag-empty',
      'No tools wired yet. Open Ravo from the tray to connect Codex, Cursor, Aider, etc.'));
  } else {
    tools.replaceChildren(...rows.map((row) => nameRow(toolName(row && row.tool), ...toolPill(row), 'diag-row-tool')));
  }

  const taken = list(r.recent_errors).slice(-MAX_ERRORS).reverse();
  $('health-errors-heading').textContent = `Recent errors (last ${taken.length})`;
  const errors = $('health-errors');
  if (taken.length === 0) {
    errors.replaceChildren(el('div', 'diag-empty', 'No errors. Quiet is good.'));
    return;
  }
  errors.replaceChildren(...taken.map((entry) => {
    const e = entry || {};
    const level = isNothing(e.level) ? '' : String(e.level);
    const lower = level.toLowerCase();
    const row = el('div', `diag-err-row diag-err-${lower}`);
    row.append(el('span', 'diag-err-ts mono', formatTs(e.ts)),
      el('span', `diag-err-lvl diag-err-lvl-${lower}`, level.toUpperCase()),
      el('span', 'diag-err-msg', isNothing(e.message) ? '' : e.message));
    return row;
  }));
}

function stopRetry() {
  clearTimeout(retryTimer);
  retryTimer = null;
}

// A later try of a failed load; it leaves the failure on screen until a
// report arrives, so the page does not flicker between two texts.
function retryLater() {
  stopRetry();
  retryTimer = setTimeout(() => {
    retryTimer = null;
    if (activeTab === 'health' && $('health-status')) loadHealth(false, { quiet: true });
  }, scaled(RETRY_MS));
}

async function loadHealth(force, { quiet = false } = {}) {
  if (healthInflight) return;
  healthInflight = true;
  stopRetry();
  const status = $('health-status');
  const body = $('health-body');
  try {
    if (status && !quiet) {
      status.className = 'diag-loading';
      status.textContent = force ? 'Refreshing diagnostics…' : 'Loading diagnostics…';
      status.hidden = false;
    }
    if (body && !quiet) body.hidden = true;
    let report;
    try {
      report = await invoke('get_diagnostics', { forceRefresh: Boolean(force) });
    } catch (e) {
      // The view may have been left meanwhile: only a live fragment is painted.
      const line = $('health-status');
      if (line) {
        if (line.className !== 'diag-loading diag-err') line.className = 'diag-loading diag-err';
        setText(line, `Failed to load diagnostics: ${errorText(e)}`);
        line.hidden = false;
        $('health-body').hidden = true;
        retryLater();
      }
      return;
    }
    if (!$('health-body')) return;
    $('health-status').hidden = true;
    $('health-body').hidden = false;
    renderHealth(report);
  } finally {
    healthInflight = false;
  }
}

function selectTab(name) {
  const tab = TABS.includes(name) ? name : 'health';
  activeTab = tab;
  for (const button of document.querySelectorAll('.diag-tab')) {
    button.setAttribute('aria-selected', button.dataset.tab === tab ? 'true' : 'false');
  }
  for (const panel of document.querySelectorAll('.diag-panel')) panel.hidden = panel.dataset.panel !== tab;
  if (tab === 'health') loadHealth(false);
}

function resultCard(node, failed, title, help) {
  node.className = failed ? 'diag-result diag-result-err' : 'diag-result';
  node.replaceChildren(el('div', 'diag-result-title', title), ...(help ? [help] : []));
  node.hidden = false;
}

function renderRoutingResult(preview) {
  const p = preview || {};
  const node = $('rt-result');
  if (!node) return;
  node.className = 'diag-result';
  const head = el('div', 'diag-result-head');
  head.append(el('div', 'diag-result-title', 'Would route to'));
  if (p.fallback_used) {
    const badge = el('span', 'diag-badge diag-badge-warn', 'Local heuristic');
    badge.title = 'Backend preview endpoint unavailable — Ravo fell back to a local approximation.';
    head.append(badge);
  }
  const tier = el('div', 'diag-result-tier');
  tier.append(el('span', 'diag-result-tier-name mono', p.would_route_to_tier || '—'),
    el('span', 'muted', ' → '),
    el('span', 'diag-result-model mono', p.would_route_to_model || '—'));
  const grid = el('div', 'diag-result-grid');
  const kv = (key, value) => {
    const cell = el('div', 'diag-kv');
    cell.append(el('div', 'diag-kv-k muted', key), el('div', 'diag-kv-v mono', value));
    return cell;
  };
  grid.append(kv('Classifier', confidenceText(p.classifier_category, p.classifier_confidence)),
    kv('Estimated cost', formatUsd(p.estimated_cost_usd)));
  const why = el('div', 'diag-result-rationale');
  why.append(el('div', 'diag-result-help', 'Why this pick'), el('p', null, p.rationale || '(no rationale provided)'));
  const parts = [head, tier, grid, why];
  if (p.fallback_used) {
    parts.push(el('p', 'diag-result-help diag-result-warn',
      'Local heuristic was used because the backend preview endpoint was unavailable. The actual route may differ — file an issue if this stays cached on a fresh refresh.'));
  }
  node.replaceChildren(...parts);
  node.hidden = false;
}

async function runRoutingPreview() {
  const promptField = $('rt-prompt');
  const prompt = promptField.value.trim();
  if (!prompt) {
    toast.show('Paste a prompt first.', 'warn');
    promptField.focus();
    return;
  }
  const system = $('rt-system').value.trim();
  const hint = $('rt-tier').value;
  const req = { prompt, system_prompt: system || null, tier_hint: hint || null };
  const button = $('rt-preview');
  button.disabled = true;
  button.textContent = 'Routing…';
  $('rt-result').hidden = true;
  try {
    renderRoutingResult(await invoke('routing_preview', { req }));
  } catch (e) {
    const node = $('rt-result');
    if (node) resultCard(node, true, 'Preview failed', el('div', 'diag-result-help', errorText(e)));
  } finally {
    button.disabled = false;
    button.textContent = 'Preview Route';
  }
}

async function runExportBundle(button) {
  const before = Array.from(button.childNodes);
  button.disabled = true;
  button.textContent = 'Exporting…';
  const hide = $('bundle-result');
  if (hide) hide.hidden = true;
  try {
    const path = shortPath(await invoke('export_support_bundle'));
    toast.show(`Bundle written to ${path}`, 'ok');
    const node = $('bundle-result');
    if (node) {
      const help = el('p', 'diag-result-help', 'Written to ');
      help.append(el('code', 'mono', path));
      resultCard(node, false, 'Bundle exported', help);
    }
  } catch (e) {
    toast.show(`Export failed: ${errorText(e)}`, 'error');
    const node = $('bundle-result');
    if (node) resultCard(node, true, 'Export failed', el('div', 'diag-result-help', errorText(e)));
  } finally {
    button.replaceChildren(...before);
    button.disabled = false;
  }
}

function runOpenTerminal(button, label) {
  const node = $('bundle-result');
  const help = el('p', 'diag-result-help',
    'A dedicated command that opens a terminal with the Ravo environment is coming. In the meantime, paste this into a fresh terminal window:');
  const block = el('pre', 'diag-code-block mono', ENV_BLOCK);
  const copy = el('button', 'btn diag-btn secondary', 'Copy commands');
  copy.type = 'button';
  copy.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(ENV_BLOCK);
      toast.show('Commands copied. Paste into a terminal.', 'ok');
    } catch (e) {
      toast.show(`Copy failed: ${errorText(e)}`, 'error');
    }
  });
  node.className = 'diag-result';
  node.replaceChildren(el('div', 'diag-result-title', 'Open Terminal — copy & paste'), help, block, copy);
  node.hidden = false;
  button.textContent = 'Shown ↓';
  // A second press restarts the wait; the label comes back once, as it was.
  clearTimeout(shownTimer);
  shownTimer = setTimeout(() => button.replaceChildren(...label), scaled(SHOWN_MS));
}

async function runDetectTools() {
  const button = $('health-redetect');
  const before = Array.from(button.childNodes);
  button.disabled = true;
  button.textContent = 'Re-detecting…';
  try {
    let found;
    try {
      found = await invoke('detect_tools');
    } catch (e) {
      toast.show(`Re-detect failed: ${errorText(e)}`, 'error');
      return;
    }
    toast.show(`Detected ${Array.isArray(found) ? found.length : 0} tools.`, 'ok');
    await loadHealth(true);
  } finally {
    button.replaceChildren(...before);
    button.disabled = false;
  }
}

export function mount() {
  for (const button of document.querySelectorAll('.diag-tab')) {
    button.addEventListener('click', () => selectTab(button.dataset.tab));
  }
  $('health-refresh').addEventListener('click', () => loadHealth(true));
  $('health-redetect').addEventListener('click', runDetectTools);
  for (const id of ['health-export', 'bundle-export']) {
    const button = $(id);
    button.addEventListener('click', () => runExportBundle(button));
  }
  $('rt-preview').addEventListener('click', runRoutingPreview);
  $('rt-prompt').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      runRoutingPreview();
    }
  });
  const terminal = $('bundle-terminal');
  const label = Array.from(terminal.childNodes);
  terminal.addEventListener('click', () => runOpenTerminal(terminal, label));
  selectTab('health');
}

export function unmount() {
  toast.hide();
  clearTimeout(shownTimer);
  stopRetry();
}

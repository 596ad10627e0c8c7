// The routing inspector: the last 50 routed requests, why a request got its
// model, and today's and this month's spend split by tier. It only reads.
// Daemon text (tools, models, tiers, rationale, errors) goes in as text.

import {
  bridge, el, errorText, invoke, setAttr, setHidden, setPulse, setStyle, setText, setTextById, syncRows, toolIdText,
} from '../page.js';
import { scaled } from '../time-scale.js';

const POLL_MS = 3000;
const LIVE_PULSE_MS = 1800;
const LIVE_PULSE_STEPS = 6;
const ACTIVITY_LIMIT = 50;
const ACTIVITY_EVENT = 'ravo://activity-pushed';
const FILLER = '#c7c7cc';
const RECENT_MS = 60000;

const TIER_COLORS = {
  'ravo-fast': '#34c759',
  'ravo-standard': '#0a84ff',
  'ravo-reasoning': '#af52de',
  'ravo-auto': '#ff9f0a',
};

// One record for the page's life: it survives unmount, so a later visit
// starts from what the last one showed.
const state = {
  activeTab: 'activity',
  entries: [],
  selectedId: null,
  detail: null,
  detailLoading: false,
  detailError: null,
  spend: null,
  tiersById: new Map(),
  live: false,
  pollTimer: null,
  unlistenActivity: null,
  keydownHandler: null,
  loaded: false,
  mounted: 0,
  shownData: null,  // what the panels show, as JSON
  shownDetail: null,  // what the detail pane shows, as JSON
};

const $ = (id) => document.getElementById(id);

// ---- pure formatters (exported for the page tests) ----

const isNumber = (n) => typeof n === 'number' && Number.isFinite(n);
const two = (n) => String(n).padStart(2, '0');

export function fmtTime(ts) {
  if (typeof ts !== 'string' || ts === '') return '—';
  const when = new Date(ts);
  if (Number.isNaN(when.getTime())) return '—';
  return `${two(when.getHours())}:${two(when.getMinutes())}:${two(when.getSeconds())}`;
}

export function fmtUsd(n) {
  if (!isNumber(n)) return '$0.00';
  const size = Math.abs(n);
  return `$${size > 0 && size < 0.01 ? n.toFixed(4) : n.toFixed(2)}`;
}

export function fmtUsdSigned(n) {
  if (!isNumber(n)) return '+$0.00';
  return n >= 0 ? `+${fmtUsd(n)}` : `\u2212${fmtUsd(-n)}`;
}

const COUNT_FORMAT = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

export function fmtCount(n) {
  if (!isNumber(n)) return '0';
  return COUNT_FORMAT.format(n);
}

export function fmtConfidence(n) {
  return isNumber(n) ? n.toFixed(2) : null;
}

export const toolIdOf = (summary) => toolIdText(summary ? summary.tool_id : undefined);

export function tierColor(id) {
  if (typeof id === 'string') {
    if (Object.prototype.hasOwnProperty.call(TIER_COLORS, id)) return TIER_COLORS[id];
    if (id.startsWith('pinned-')) return '#8e8e93';
  }
  return FILLER;
}

export function tierLabelOf(id, tiers = state.tiersById) {
  if (id === undefined || id === null || id === '') return '—';
  const text = String(id);
  const tier = tiers.get(text);
  if (tier && typeof tier.label === 'string' && tier.label !== '') return `${text} (${tier.label})`;
  if (text.startsWith('pinned-')) return `${text} (Locked)`;
  return text;
}

const fractionOf = (slice) => (slice && isNumber(slice.fraction) ? slice.fraction : 0);
const spendOf = (slice) => (slice && isNumber(slice.spend_usd) ? slice.spend_usd : 0);

// Bar rows, largest spend first; the largest fraction fills its track.
export function barRows(slices) {
  const scale = Math.max(0.01, ...slices.map(fractionOf));
  return slices
    .slice()
    .sort((a, b) => spendOf(b) - spendOf(a))
    .map((slice) => ({ slice, width: `${((fractionOf(slice) / scale) * 100).toFixed(1)}%` }));
}

export function sortByFraction(slices) {
  return slices.slice().sort((a, b) => fractionOf(b) - fractionOf(a));
}

// The donut's conic-gradient stops, cut at a full circle and closed in grey.
export function donutStops(slices) {
  const stops = [];
  let cursor = 0;
  for (const slice of sortByFraction(slices)) {
    const end = Math.min(cursor + Math.max(0, fractionOf(slice)), 1);
    if (end > cursor) {
      stops.push(`${tierColor(slice.tier)} ${(cursor * 100).toFixed(3)}% ${(end * 100).toFixed(3)}%`);
    }
    cursor = end;
  }
  if (cursor < 1) stops.push(`${FILLER} ${(cursor * 100).toFixed(3)}% 100%`);
  return stops.join(', ');
}

export const reasonOf = (error) => errorText(error, { bare: true, unknown: 'unknown' });

export function partialStatus(failures) {
  return `Last refresh: partial (${failures.map(([label, error]) => `${label}: ${reasonOf(error)}`).join('; ')})`;
}

// ---- rendering helpers ----

const present = (value) => value !== undefined && value !== null && value !== '';
const orDash = (value) => (present(value) ? String(value) : '—');
const summaryOf = (entry) => (entry && entry.summary && typeof entry.summary === 'object' ? entry.summary : {});
const slicesOf = (spend) => (spend && Array.isArray(spend.by_tier_today) ? spend.by_tier_today : []);
const hasTraffic = (spend) => slicesOf(spend).length > 0 && isNumber(spend.today_count) && spend.today_count !== 0;

// ---- activity list ----

// A line in place of the rows ("Loading…", nothing yet), as one keyed child.
function onlyLine(container, key, text, className, id) {
  syncRows(container, [key], {
    key: (k) => k,
    build: () => {
      const line = el('div', className, text);
      if (id) line.id = id;
      return line;
    },
  });
}

function createActivityRow() {
  const row = el('div', 'activity-row');
  row.setAttribute('role', 'option');
  row.append(
    el('span', 'activity-ts mono-num'),
    el('span', 'activity-tool'),
    el('span', 'activity-arrow', '→'),
    el('span', 'activity-model mono'),
    el('span', 'activity-cost mono-num'),
    el('span', 'activity-latency mono-num'),
    el('span', 'activity-chevron', '▸'),
  );
  row.addEventListener('click', () => selectActivity(row.dataset.id));
  return row;
}

function updateActivityRow(row, entry) {
  const s = summaryOf(entry);
  const id = present(s.id) ? String(s.id) : '';
  const selected = id !== '' && id === state.selectedId;
  setAttr(row, 'aria-selected', String(selected));
  setAttr(row, 'data-id', id);
  row.classList.toggle('activity-row-selected', selected);
  row.classList.toggle('activity-row-error', Boolean(entry && isNumber(entry.status_code) && entry.status_code >= 400));
  const [ts, tool, arrow, model, cost, latency] = row.children;
  // The arrow leads to the model it was routed to; without one it stands for nothing.
  setHidden(arrow, !present(s.model_used));
  setText(ts, fmtTime(s.ts));
  setText(tool, orDash(toolIdOf(s)));
  setText(model, orDash(s.model_used));
  setText(cost, fmtUsd(s.cost_usd));
  setText(latency, isNumber(s.latency_ms) ? `${s.latency_ms}ms` : '—');
}

// Rows are kept by request id: a refresh adds the new rows, drops the ones
// past the last 50 and rewrites only the texts that changed.
function renderActivityList() {
  const list = $('activity-list');
  if (!list) return;
  if (!state.loaded) return onlyLine(list, 'loading', 'Loading…', 'activity-empty', 'activity-empty');
  if (state.entries.length === 0) {
    return onlyLine(list, 'empty', 'No routing activity yet. Send a request through a wired tool and it will show up here.',
      'activity-empty', 'activity-empty');
  }
  const keyOf = (entry) => {
    const id = summaryOf(entry).id;
    return present(id) ? `id:${id}` : 'none';
  };
  syncRows(list, state.entries, { key: keyOf, build: createActivityRow, update: updateActivityRow });
}

function selectActivity(id) {
  if (!id || id === state.selectedId) return;
  state.selectedId = id;
  state.detail = null;
  state.detailError = null;
  state.detailLoading = true;
  renderActivityList();
  renderDetail();
  invoke('get_activity_detail', { id }).then(
    (detail) => {
      if (state.selectedId !== id) return;
      state.detail = detail;
      state.detailLoading = false;
      renderDetail();
    },
    (error) => {
      if (state.selectedId !== id) return;
      state.detail = null;
      state.detailLoading = false;
      state.detailError = reasonOf(error);
      renderDetail();
    });
}

// ---- detail pane ----

function detailLine(key, value) {
  const li = el('li', 'detail-li');
  const val = el('span', 'detail-val');
  if (value instanceof Node) val.append(value);
  else val.textContent = value;
  li.append(el('span', 'detail-key', key), val);
  return li;
}

function candidatePills(candidates, picked) {
  const holder = document.createDocumentFragment();
  candidates.forEach((name, i) => {
    if (i > 0) holder.append(', ');
    const pill = el('code', 'candidate-pill', name);
    if (String(name) === picked) pill.classList.add('candidate-pill-picked');
    holder.append(pill);
  });
  return holder;
}

function renderDetail() {
  const pane = $('detail-pane');
  if (!pane) return;
  const shown = JSON.stringify([state.selectedId, state.detailLoading, state.detailError, state.detail,
    state.detail && state.detail.entry ? tierLabelOf(summaryOf(state.detail.entry).tier_used) : null]);
  if (shown === state.shownDetail) return;
  state.shownDetail = shown;
  pane.replaceChildren();
  const empty = (text, extra) => pane.append(el('div', `detail-empty${extra ? ` ${extra}` : ''}`, text));
  if (state.selectedId === null) return empty('Select a request on the left to see why Ravo picked the model it did.');
  if (state.detailLoading) return empty('Loading detail…');
  if (state.detailError !== null) return empty(`Failed to load: ${state.detailError}`, 'detail-error');
  const detail = state.detail;
  if (!detail || typeof detail !== 'object' || !detail.entry || typeof detail.entry !== 'object') {
    return empty('No detail available.');
  }
  const entry = detail.entry;
  const s = summaryOf(entry);
  const model = orDash(s.model_used);

  const banner = el('div', 'detail-banner');
  banner.append(
    el('span', 'detail-banner-ts mono-num', fmtTime(s.ts)),
    el('span', 'detail-banner-tool', orDash(toolIdOf(s))),
    el('span', 'detail-banner-arrow', '→'),
    el('span', 'detail-banner-model mono', model),
  );

  const list = el('ul', 'detail-list');
  if (present(detail.classifier_category)) {
    const confidence = fmtConfidence(detail.classifier_confidence);
    list.append(detailLine('Classified as', confidence === null
      ? String(detail.classifier_category)
      : `${detail.classifier_category} (confidence ${confidence})`));
  }
  list.append(detailLine('Tier selected', tierLabelOf(s.tier_used)));
  if (Array.isArray(detail.engines_applied) && detail.engines_applied.length > 0) {
    list.append(detailLine('Engines applied', detail.engines_applied.map(String).join(', ')));
  }
  if (Array.isArray(detail.candidates_considered) && detail.candidates_considered.length > 0) {
    list.append(detailLine('Candidates considered', candidatePills(detail.candidates_considered, s.model_used)));
  }
  list.append(detailLine('Picked', `${model} (cost ${fmtUsd(s.cost_usd)})`));
  if (isNumber(detail.cost_vs_flagship_usd)) {
    const saving = detail.cost_vs_flagship_usd;
    const base = present(detail.baseline_flagship_model)
      ? `${detail.baseline_flagship_model} @ ${fmtUsd((isNumber(s.cost_usd) ? s.cost_usd : 0) + saving)}`
      : 'flagship baseline';
    list.append(detailLine(`Cost vs flagship (${base})`,
      saving >= 0 ? `saved ${fmtUsd(saving)}` : `cost ${fmtUsd(-saving)} more`));
  }

  pane.append(banner, el('h3', 'detail-h', 'Why this model?'), list);
  if (present(detail.rationale)) {
    pane.append(el('h3', 'detail-h', 'Rationale'), el('p', 'detail-rationale', detail.rationale));
  }
  const count = (n) => (isNumber(n) ? String(n) : '—');
  const meta = el('div', 'detail-meta mono-num');
  meta.append(
    el('span', null, `tokens ${count(entry.tokens_in)}→${count(entry.tokens_out)}`),
    el('span', null, `status ${isNumber(entry.status_code) && entry.status_code !== 0 ? entry.status_code : '—'}`),
    el('span', null, `latency ${isNumber(s.latency_ms) ? s.latency_ms : '—'}ms`),
  );
  pane.append(meta);
  if (present(entry.error_message)) pane.append(el('p', 'detail-error-line', entry.error_message));
}

// ---- spend and by-tier panels ----

function createBarRow() {
  const row = el('div', 'bar-row');
  const track = el('div', 'bar-track');
  track.append(el('div', 'bar-fill'));
  const body = el('div', 'bar-body');
  body.append(track, el('div', 'bar-sub mono-num'));
  row.append(el('div', 'bar-label'), body);
  return row;
}

function updateBarRow(row, { slice, width }) {
  const label = row.querySelector('.bar-label');
  const fill = row.querySelector('.bar-fill');
  setStyle(fill, 'width', width);
  setStyle(fill, 'background', tierColor(slice.tier));
  setText(row.querySelector('.bar-sub'),
    `${fmtCount(slice.count)} req · ${fmtUsd(slice.spend_usd)} · ${(fractionOf(slice) * 100).toFixed(0)}%`);
  setText(label, tierLabelOf(slice.tier));
  setAttr(label, 'title', label.textContent);
}

const tierKey = (slice) => `tier:${slice && slice.tier}`;

function renderSpend() {
  const spend = state.spend || {};
  setTextById('spend-today-usd', fmtUsd(spend.today_usd));
  setTextById('spend-month-usd', fmtUsd(spend.month_usd));
  setTextById('spend-today-count', fmtCount(spend.today_count));
  setTextById('spend-month-count', fmtCount(spend.month_count));
  setTextById('spend-today-savings', fmtUsdSigned(spend.savings_today_usd));
  setTextById('spend-month-savings', fmtUsdSigned(spend.savings_month_usd));
  const bars = $('spend-bars');
  if (!bars) return;
  if (!hasTraffic(state.spend)) return onlyLine(bars, 'empty', 'No traffic yet today.', 'chart-empty');
  syncRows(bars, barRows(slicesOf(spend)), { key: (row) => tierKey(row.slice), build: createBarRow, update: updateBarRow });
}

function createTierRow() {
  const row = el('div', 'bytier-row');
  row.append(
    el('span', 'bytier-swatch'),
    el('span', 'bytier-name'),
    el('span', 'bytier-count mono-num'),
    el('span', 'bytier-spend mono-num'),
    el('span', 'bytier-pct mono-num'),
  );
  return row;
}

function updateTierRow(row, slice) {
  const [swatch, name, count, spend, pct] = row.children;
  setStyle(swatch, 'background', tierColor(slice.tier));
  setText(name, tierLabelOf(slice.tier));
  setAttr(name, 'title', name.textContent);
  setText(count, `${fmtCount(slice.count)} req`);
  setText(spend, fmtUsd(slice.spend_usd));
  setText(pct, `${(fractionOf(slice) * 100).toFixed(1)}%`);
}

function renderByTier() {
  const spend = state.spend || {};
  setTextById('pie-count', fmtCount(spend.today_count));
  const pie = $('pie');
  const list = $('bytier-list');
  if (!pie || !list) return;
  if (!hasTraffic(state.spend)) {
    setStyle(pie, 'background', 'var(--elevated)');
    return onlyLine(list, 'empty', 'No traffic yet today.', 'chart-empty');
  }
  const slices = sortByFraction(slicesOf(spend));
  setStyle(pie, 'background', `conic-gradient(${donutStops(slices)})`);
  syncRows(list, slices, { key: tierKey, build: createTierRow, update: updateTierRow });
}

// The header counter and the footer's token figures, from what is loaded.
function renderCounters() {
  setTextById('pane-counter', `${fmtUsd(state.spend ? state.spend.today_usd : null)} today`);
  const since = Date.now() - RECENT_MS;
  let tokensIn = 0;
  let tokensOut = 0;
  for (const entry of state.entries) {
    const when = Date.parse(summaryOf(entry).ts);
    if (!(when >= since)) continue;
    if (isNumber(entry.tokens_in)) tokensIn += entry.tokens_in;
    if (isNumber(entry.tokens_out)) tokensOut += entry.tokens_out;
  }
  setTextById('footer-tokens-in', `↑ ${fmtCount(tokensIn)} tk`);
  setTextById('footer-tokens-out', `↓ ${fmtCount(tokensOut)} tk`);
}

const PANELS = { activity: renderActivityList, spend: renderSpend, 'by-tier': renderByTier };

function renderActive() {
  PANELS[state.activeTab]();
}

function switchTab(tab) {
  if (!Object.prototype.hasOwnProperty.call(PANELS, tab)) return;
  state.activeTab = tab;
  for (const button of document.querySelectorAll('.inspector-tab')) {
    button.setAttribute('aria-selected', String(button.dataset.tab === tab));
  }
  for (const panel of document.querySelectorAll('.inspector-tab-panel')) {
    panel.hidden = panel.dataset.tab !== tab;
  }
  renderActive();
}

// ---- refresh ----

async function fetchAll(initial = false) {
  if (initial) setTextById('status-line', 'Loading…');
  const [activity, spend, tiers] = await Promise.allSettled([
    invoke('list_activity', { limit: ACTIVITY_LIMIT }),
    invoke('get_spend'),
    invoke('list_tiers'),
  ]);

  if (activity.status === 'fulfilled' && Array.isArray(activity.value)) {
    state.entries = activity.value;
    if (state.selectedId !== null &&
        !state.entries.some((entry) => present(summaryOf(entry).id) && String(summaryOf(entry).id) === state.selectedId)) {
      state.selectedId = null;
      state.detail = null;
      state.detailError = null;
      state.detailLoading = false;
    }
  } else if (initial || state.entries.length === 0) {
    state.entries = [];
  }

  if (spend.status === 'fulfilled') state.spend = spend.value;
  else if (initial) state.spend = null;

  if (tiers.status === 'fulfilled' && Array.isArray(tiers.value)) {
    const map = new Map();
    for (const tier of tiers.value) {
      if (tier && present(tier.id)) map.set(String(tier.id), tier);
    }
    state.tiersById = map;
  }

  state.loaded = true;

  const failures = [];
  if (activity.status === 'rejected') failures.push(['activity', activity.reason]);
  if (spend.status === 'rejected') failures.push(['spend', spend.reason]);
  if (tiers.status === 'rejected') failures.push(['tiers', tiers.reason]);
  setTextById('status-line', failures.length > 0 ? partialStatus(failures) : `Last refresh: ${fmtTime(new Date().toISOString())}`);
  const dot = document.querySelector('.footer-dot');
  if (dot) dot.classList.toggle('warn', failures.length > 0);

  // A refresh that brought nothing new leaves the panels as they are: a
  // repaint of every row each 3 s is most of what an open inspector costs.
  const shown = JSON.stringify([state.entries, state.spend, Array.from(state.tiersById.values())]);
  if (shown !== state.shownData) {
    state.shownData = shown;
    renderActive();
  }
  renderDetail();
  renderCounters();
}

// ---- live polling, event and keys ----

function setLive(on) {
  state.live = on;
  const toggle = $('live-toggle');
  if (toggle) toggle.checked = on;
  const dot = document.querySelector('.live-dot');
  if (dot) dot.dataset.state = on ? 'on' : 'off';
  setPulse(dot, on ? LIVE_PULSE_MS : 0, LIVE_PULSE_STEPS);
  clearInterval(state.pollTimer);
  state.pollTimer = on ? setInterval(() => fetchAll(false), scaled(POLL_MS)) : null;
}

function sheetOpen() {
  const scrim = $('sheet-scrim');
  return Boolean(scrim && !scrim.hidden);
}

function onKeydown(e) {
  if (e.key === 'Escape') {
    // The wizard sheet over the view takes Escape for itself.
    if (sheetOpen()) return;
    const nb = bridge();
    const win = nb && typeof nb.currentWindow === 'function' ? nb.currentWindow() : null;
    if (win && typeof win.close === 'function') Promise.resolve(win.close()).catch(() => {});
    return;
  }
  if ((e.ctrlKey || e.metaKey) && (e.key === 'r' || e.key === 'R')) {
    e.preventDefault();
    fetchAll(false);
  }
}

async function subscribe(visit) {
  const nb = bridge();
  if (!nb || typeof nb.listen !== 'function') return;
  try {
    const unlisten = await nb.listen(ACTIVITY_EVENT, () => {
      if (state.live) fetchAll(false);
    });
    if (visit !== state.mounted) {
      Promise.resolve().then(unlisten).catch(() => {});
      return;
    }
    state.unlistenActivity = unlisten;
  } catch (e) {
    // Polling keeps the view current without the event.
  }
}

export async function mount() {
  const visit = ++state.mounted;
  state.shownData = null;  // a fresh fragment: the first refresh draws it
  state.shownDetail = null;
  for (const tab of document.querySelectorAll('.inspector-tab')) {
    tab.addEventListener('click', () => switchTab(tab.dataset.tab));
  }
  const refresh = $('activity-refresh');
  if (refresh) refresh.addEventListener('click', () => fetchAll(false));
  const toggle = $('live-toggle');
  if (toggle) toggle.addEventListener('change', () => setLive(toggle.checked));
  if (state.keydownHandler) document.removeEventListener('keydown', state.keydownHandler, true);
  state.keydownHandler = onKeydown;
  // Capture: it runs before the shell's own Escape closes the sheet, so it
  // can see that the sheet was open.
  document.addEventListener('keydown', state.keydownHandler, true);

  switchTab('activity');
  await fetchAll(true);
  // Left during the first refresh: start nothing for a view that is gone.
  if (visit !== state.mounted) return;
  await subscribe(visit);
  if (visit !== state.mounted) return;
  setLive(true);
}

export function unmount() {
  state.mounted++;
  clearInterval(state.pollTimer);
  state.pollTimer = null;
  const unlisten = state.unlistenActivity;
  state.unlistenActivity = null;
  if (typeof unlisten === 'function') {
    try {
      Promise.resolve(unlisten()).catch(() => {});
    } catch (e) {
      // Ending a subscription may fail once the window is going away.
    }
  }
  if (state.keydownHandler) document.removeEventListener('keydown', state.keydownHandler, true);
  state.keydownHandler = null;
}

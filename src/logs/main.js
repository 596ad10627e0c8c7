// The daemon log viewer: a live tail with a level filter, a text search,
// auto-refresh and a copy of the visible lines.

import { el, errorText, invoke, setHidden, setPulse, setText, syncRows, toaster } from '../page.js';
import { scaled } from '../time-scale.js';

export const REFRESH_MS = 2000;
export const LEVEL_ORDER = Object.freeze({ TRACE: 0, DEBUG: 1, INFO: 2, WARN: 3, ERROR: 4 });
const BOTTOM_TOLERANCE_PX = 16;
const TOAST_MS = 2500;
const DEFAULT_LINES = 100;
const TAIL_PULSE_MS = 1600;
const TAIL_PULSE_STEPS = 5;

// Kept between visits: the shell imports the module once.
let lastLines = [];
let truncated = false;
let lastError = null;
let stickyBottom = true;
let timer = null;

let els = null;
const toast = toaster(() => document.getElementById('logs-toast'), TOAST_MS);

const text = (value) => (value === undefined || value === null ? '' : String(value));

export function levelRank(level) {
  const key = text(level).toUpperCase();
  return Object.prototype.hasOwnProperty.call(LEVEL_ORDER, key) ? LEVEL_ORDER[key] : -1;
}

// HH:MM:SS of the stamp itself (UTC, never converted to local time).
export function formatTs(ts) {
  const raw = text(ts);
  const match = /T(\d{2}:\d{2}:\d{2})/.exec(raw);
  return match ? match[1] : raw;
}

// Whether a line passes the level filter and the search text.
export function lineFilter(level, search) {
  const min = level === 'ALL' ? null : levelRank(level);
  const needle = text(search).trim().toLowerCase();
  return (line) => {
    if (min !== null && levelRank(line && line.level) < min) return false;
    if (!needle) return true;
    const hay = `${text(line.message)} ${text(line.level).toUpperCase()} ${text(line.ts)}`.toLowerCase();
    return hay.includes(needle);
  };
}

export const filterLines = (lines, level, search) => lines.filter(lineFilter(level, search));

// The lines of a tail reply, cut to the `asked` newest when the daemon sent
// more: the page never renders more than it asked for.
export function tailLines(tail, asked) {
  const lines = tail && Array.isArray(tail.lines) ? tail.lines.filter((l) => l && typeof l === 'object') : [];
  return asked > 0 && lines.length > asked ? lines.slice(lines.length - asked) : lines;
}

// One clipboard line: the full stamp, the level padded to 5, the message.
export function copyLine(line) {
  const level = text(line.level) || '?';
  return `${text(line.ts)} ${level.padEnd(5, ' ')} ${text(line.message)}`;
}

export function statusText(shown, total, isTruncated, failed) {
  const parts = [`Showing ${shown} of ${total}`];
  if (isTruncated) parts.push('older lines truncated');
  if (failed && total > 0) parts.push('last refresh failed');
  return parts.join(' · ');
}

export function lineCount(value) {
  const n = Number(value);
  return Number.isFinite(n) && n !== 0 ? n : DEFAULT_LINES;
}

function visibleLines() {
  return filterLines(lastLines, els.level.value, els.search.value);
}

const note = (message) => el('p', 'logs-empty muted', message);

function row(line) {
  const level = text(line.level);
  const upper = level.toUpperCase();
  const div = el('div', 'logs-line');
  div.dataset.level = upper;
  const badge = el('span', 'logs-level', level || '?');
  badge.dataset.level = upper;
  div.append(el('span', 'logs-ts', formatTs(line.ts)), badge, el('span', 'logs-msg', text(line.message)));
  return div;
}

// A line's row never changes: its key is all it shows.
const lineKey = (line) => `${text(line.ts)}\u0001${text(line.level)}\u0001${text(line.message)}`;

// One row per line of the tail, in order, built once; the filter shows and
// hides them, and a note follows them when none passes.
let lineRows = [];
const NO_MATCH = Symbol('no match');

function render() {
  if (!els) return;
  const body = els.body;
  if (lastLines.length === 0) {
    const message = lastError !== null ? `Failed to load logs: ${errorText(lastError)}` : 'No log lines yet.';
    syncRows(body, [message], { key: (m) => `\u0002${m}`, build: note });
    lineRows = [];
    setText(els.status, statusText(0, 0, truncated, lastError !== null));
    return;
  }
  const passes = lineFilter(els.level.value, els.search.value);
  const shown = lastLines.map(passes);
  const count = shown.filter(Boolean).length;
  const rows = syncRows(body, count > 0 ? lastLines : [...lastLines, NO_MATCH], {
    key: (item) => (item === NO_MATCH ? '\u0002' : lineKey(item)),
    build: (item) => (item === NO_MATCH ? note('No lines match the current filter.') : row(item)),
  });
  lineRows = rows.slice(0, lastLines.length);
  lineRows.forEach((node, i) => setHidden(node, !shown[i]));
  setText(els.status, statusText(count, lastLines.length, truncated, lastError !== null));
  if (count > 0 && stickyBottom) body.scrollTop = body.scrollHeight;
}

// Shows a tail reply to a request for `asked` lines (the page tests and the
// benchmark call it with a reply of their own).
export function showTail(tail, asked) {
  lastLines = tailLines(tail, asked);
  truncated = Boolean(tail && tail.truncated);
  lastError = null;
  render();
}

async function refresh() {
  if (!els) return;
  const lines = lineCount(els.lines.value);
  let tail;
  try {
    tail = await invoke('tail_logs', { lines });
  } catch (e) {
    lastError = e;
    render();
    return;
  }
  showTail(tail, lines);
}

function stopTimer() {
  if (timer !== null) clearInterval(timer);
  timer = null;
}

function resetTimer() {
  stopTimer();
  if (els && els.autorefresh.checked) timer = setInterval(refresh, scaled(REFRESH_MS));
}

async function onCopyAll() {
  const shown = visibleLines();
  if (shown.length === 0) {
    toast.show('Nothing to copy.', 'info');
    return;
  }
  try {
    await navigator.clipboard.writeText(shown.map(copyLine).join('\n'));
    toast.show(`Copied ${shown.length} lines.`, 'ok');
  } catch (e) {
    toast.show(`Copy failed: ${errorText(e)}`, 'error');
  }
}

function onScroll() {
  const body = els.body;
  stickyBottom = body.scrollTop + body.clientHeight >= body.scrollHeight - BOTTOM_TOLERANCE_PX;
}

export function mount() {
  unmount();
  const $ = (id) => document.getElementById(id);
  els = {
    lines: $('logs-lines'),
    level: $('logs-level'),
    search: $('logs-search'),
    autorefresh: $('logs-autorefresh'),
    refresh: $('logs-refresh'),
    copy: $('logs-copy'),
    body: $('logs-body'),
    status: $('logs-status'),
  };
  els.lines.addEventListener('change', () => {
    refresh();
    resetTimer();
  });
  els.level.addEventListener('change', render);
  els.search.addEventListener('input', render);
  els.autorefresh.addEventListener('change', () => {
    if (els.autorefresh.checked) resetTimer();
    else stopTimer();
  });
  els.refresh.addEventListener('click', () => {
    refresh();
    resetTimer();
  });
  els.copy.addEventListener('click', onCopyAll);
  els.body.addEventListener('scroll', onScroll, { passive: true });
  setPulse(document.querySelector('.logs-tail-dot'), TAIL_PULSE_MS, TAIL_PULSE_STEPS);
  refresh();
  resetTimer();
}

export function unmount() {
  stopTimer();
  toast.hide();
  if (els) els.body.removeEventListener('scroll', onScroll);
  els = null;
  lineRows = [];
}

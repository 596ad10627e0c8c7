// The shell page: a chrome strip with the routing status and the account, a
// sidebar of views, and one view mounted at a time into the content area.
// Views run in this document (not in frames) so that they reach the bridge.

import { bridge, enter, invoke, mountView, setClass, setHidden, setPulse, setText } from '../page.js';
import { scaled } from '../time-scale.js';

const VIEWS = {
  tools: { fragment: '../connected-tools/view.html', css: '../connected-tools/styles.css', module: '../connected-tools/main.js' },
  activity: { fragment: '../inspector/view.html', css: '../inspector/styles.css', module: '../inspector/main.js' },
  logs: { fragment: '../logs/view.html', css: '../logs/styles.css', module: '../logs/main.js' },
  diagnostics: { fragment: '../diagnostics/view.html', css: '../diagnostics/styles.css', module: '../diagnostics/main.js' },
  settings: { fragment: '../settings/view.html', css: '../settings/styles.css', module: '../settings/main.js' },
};

const WIZARD = { fragment: '../wizard/view.html', css: '../wizard/styles.css', module: '../wizard/main.js' };

const REFRESH_MS = 4000;

const PILL_STATES = ['live', 'paused', 'offline'];
const ROUTE_PULSE_MS = 2400;
const ROUTE_PULSE_STEPS = 4;

const $ = (id) => document.getElementById(id);

let current = null;
// The view the newest navigation is for: a click on another view while one
// is still loading must not be lost, and the same view is not loaded twice.
let target = null;
let currentMod = null;
let sheetMod = null;
let sheetOpen = false;
// The application's answer on its way: the sheet opens only once it is had.
let sheetAsked = false;
let signedIn = false;
let navToken = 0;
// Whether boot has chosen to open the sheet or not; until then the address
// keeps the sheet it came with.
let sheetChosen = false;

const isView = (name) => typeof name === 'string' && Object.prototype.hasOwnProperty.call(VIEWS, name);

function setActive(view) {
  for (const item of document.querySelectorAll('.nav-item')) {
    item.classList.toggle('active', item.dataset.view === view);
  }
}

// The page's address names the view and the sheet it shows: the window loads
// that address again when its web process ends, and comes back where it was.
function keepPlace() {
  const params = new URLSearchParams(window.location.search);
  if (current) params.set('view', current);
  if (sheetChosen) params.set('sheet', sheetOpen ? 'wizard' : 'none');
  const search = `?${params}`;
  if (search !== window.location.search) history.replaceState(history.state, '', search);
}

function setStyleSheet(id, href) {
  const link = $(id);
  if (href) link.setAttribute('href', href);
  else link.removeAttribute('href');
}

async function navigate(view) {
  if (!isView(view) || view === target) return;
  target = view;
  const token = ++navToken;
  if (currentMod) {
    try {
      if (typeof currentMod.unmount === 'function') currentMod.unmount();
    } catch (e) {
      console.warn('unmount failed:', e);
    }
    currentMod = null;
  }
  const entry = VIEWS[view];
  setActive(view);
  $('view-fade').classList.add('show');
  setStyleSheet('view-css', entry.css);

  const mod = await mountView(entry, $('content'), {
    label: 'view',
    wanted: () => token === navToken,
    adopt: (m) => {
      currentMod = m;
      current = view;
      keepPlace();
    },
  });
  if (mod === undefined) {
    // A fragment that could not be had may be asked for again.
    if (token === navToken) target = current;
    return;
  }
  requestAnimationFrame(() => $('view-fade').classList.remove('show'));
}

function setPill(state, label) {
  setClass($('proxy-pill'), state, PILL_STATES);
  setText($('proxy-label'), label);
  document.body.classList.toggle('is-live', state === 'live');
  setPulse(document.querySelector('.route-mark'), state === 'live' ? ROUTE_PULSE_MS : 0, ROUTE_PULSE_STEPS);
}

function pillFor(proxyState, keyed) {
  if (proxyState !== 'running') return ['paused', 'Paused'];
  return keyed ? ['live', 'Live'] : ['paused', 'Sign in to route'];
}

function setAccount(email, keyed) {
  const chip = $('account-chip');
  const text = email || (keyed ? 'Account' : null);
  if (!text) {
    setClass(chip, 'signed-out');
    setText($('account-text'), 'Sign in');
    setText($('account-avatar'), '–');
    return;
  }
  setClass(chip, null, ['signed-out']);
  setText($('account-text'), text);
  const first = text.trim().charAt(0);
  setText($('account-avatar'), first ? first.toUpperCase() : '•');
}

async function refreshChrome() {
  // Without the bridge (a plain browser) the chrome keeps its first texts.
  if (!bridge()) return;
  let menu;
  try {
    menu = await invoke('get_menu');
  } catch (e) {
    setPill('offline', 'Daemon offline');
    return;
  }
  const status = (menu && menu.status) || {};
  const proxyState = status.proxy_state || 'stopped';
  const keyed = status.api_key_configured === true;
  setPill(...pillFor(proxyState, keyed));

  const email = menu && typeof menu.account_email === 'string' && menu.account_email !== '' ? menu.account_email : null;
  signedIn = keyed || email !== null;
  setAccount(email, keyed);

  const count = $('count-tools');
  const tools = menu && Array.isArray(menu.tools) ? menu.tools : [];
  if (tools.length > 0) setText(count, tools.length);
  setHidden(count, tools.length === 0);

  if (status.daemon_version) setText($('version'), `ravo ${status.daemon_version}`);
}

// One set-up wizard at a time: when the wizard has a window of its own, the
// application brings that forward and the sheet stays closed. Without an
// answer (a plain browser) the sheet opens.
async function wizardMayOpenHere() {
  if (!bridge()) return true;
  try {
    return (await invoke('open_wizard_sheet')) !== false;
  } catch (e) {
    console.warn('open_wizard_sheet failed:', e && e.message ? e.message : e);
    return true;
  }
}

async function openSheet() {
  if (sheetOpen || sheetAsked) return;
  sheetAsked = true;
  const may = await wizardMayOpenHere();
  sheetAsked = false;
  if (!may) keepPlace();  // the wizard's own window holds it: no sheet here
  if (!may || sheetOpen) return;
  sheetOpen = true;
  keepPlace();
  const scrim = $('sheet-scrim');
  scrim.hidden = false;
  enter(scrim);
  enter(scrim.querySelector('.sheet'));
  setStyleSheet('sheet-css', WIZARD.css);
  // Closed while the wizard was on its way: nothing is mounted.
  await mountView(WIZARD, $('sheet-host'), {
    label: 'wizard',
    wanted: () => sheetOpen,
    adopt: (mod) => {
      sheetMod = mod;
    },
  });
}

function tellSheetClosed() {
  if (bridge()) invoke('close_wizard_sheet').catch(() => {});
}

function closeSheet(nextView) {
  if (!sheetOpen) return;
  sheetOpen = false;
  keepPlace();
  if (sheetMod) {
    try {
      if (typeof sheetMod.unmount === 'function') sheetMod.unmount();
    } catch (e) {
      console.warn('wizard unmount failed:', e);
    }
  }
  sheetMod = null;
  $('sheet-scrim').hidden = true;
  $('sheet-host').replaceChildren();
  setStyleSheet('sheet-css', null);
  tellSheetClosed();
  refreshChrome();
  if (isView(nextView)) {
    current = null;
    target = null;
    navigate(nextView);
  } else if (current) {
    const again = current;
    current = null;
    target = null;
    navigate(again);
  }
}

function navigationTarget(payload) {
  if (typeof payload === 'string') return payload;
  if (payload && typeof payload === 'object' && typeof payload.view === 'string') return payload.view;
  return null;
}

function wireInput() {
  for (const item of document.querySelectorAll('.nav-item')) {
    item.addEventListener('click', () => navigate(item.dataset.view));
  }
  $('account-chip').addEventListener('click', () => {
    if (signedIn) navigate('settings');
    else openSheet();
  });
  $('sheet-scrim').addEventListener('click', (e) => {
    if (e.target === e.currentTarget) closeSheet();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && sheetOpen) closeSheet();
  });
  window.addEventListener('message', (e) => {
    if (e.source !== window) return;
    const data = e.data;
    if (!data || (data.type !== 'ravo:wizard-done' && data.type !== 'ravo:wizard-skip')) return;
    closeSheet(typeof data.view === 'string' ? data.view : undefined);
  });
  const nb = bridge();
  if (nb && typeof nb.listen === 'function') {
    try {
      Promise.resolve(nb.listen('shell://navigate', (event) => {
        const view = navigationTarget(event && event.payload);
        if (view !== null) navigate(view);
      })).catch(() => {});
    } catch (e) {
      // Without the event the page still works from its own sidebar.
    }
  }
}

window.__ravoShell = Object.freeze({
  navigate: (view) => navigate(view),
  closeSheet: (nextView) => closeSheet(nextView),
  refresh: () => refreshChrome(),
  isEmbedded: true,
});

async function boot() {
  // A page loaded again (its web process ended) holds no sheet, whatever the last one did.
  tellSheetClosed();
  wireInput();
  const query = new URLSearchParams(window.location.search);
  const requested = query.get('view');
  await navigate(isView(requested) ? requested : 'tools');
  await refreshChrome();
  // A sheet the address names was open or closed by the user: that stands.
  const sheet = query.get('sheet');
  sheetChosen = true;
  if (sheet === 'wizard' || (sheet !== 'none' && !signedIn)) openSheet();
  else keepPlace();
  setInterval(refreshChrome, scaled(REFRESH_MS));
}

boot();

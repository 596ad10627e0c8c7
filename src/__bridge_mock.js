// A stand-in for the shell's bridge, for looking at the pages in a plain
// browser (shell/index.html?mock=1). It answers with sample data only; the
// shapes follow the pages' needs, not every field of the daemon's records.
(function () {
  'use strict';
  if (window.nativeBridge) return;

  const now = () => new Date().toISOString();

  const CANNED = {
    get_menu: () => ({
      status: {
        ipc_version: '1',
        daemon_version: '0.0.0-mock',
        uptime_secs: 4210,
        api_key_configured: true,
        upstream_base: 'https://api.example.invalid',
        listen_port: 7878,
        proxy_state: 'running',
      },
      account_email: 'mock@example.invalid',
      spend_today_usd: 1.42,
      savings_today_usd: 3.87,
      tools: [
        { descriptor: null, id: 'codex', status: 'routed', receipt: null },
        { descriptor: null, id: 'cursor', status: 'unconfigured', receipt: null },
      ],
      last_route: null,
      unread_notifications: 0,
      built_at: now(),
    }),
    daemon_status: () => CANNED.get_menu().status,
    detect_tools: () => [],
    list_activity: () => [],
    list_notifications: () => [],
    list_tiers: () => [
      { id: 'ravo-auto', label: 'Autopilot', description: 'Picks a tier per request', recommended: true },
    ],
    get_api_key_status: () => ({ configured: true, key_tail: 'mock' }),
    tail_logs: () => ({ lines: [{ ts: now(), level: 'INFO', message: 'mock daemon started' }], truncated: false }),
    'plugin:app|version': () => '0.0.0-mock',
  };

  function invoke(command, args) {
    console.debug('[mock invoke]', command, args === undefined ? {} : args);
    const answer = CANNED[command];
    return Promise.resolve(answer ? answer(args) : {});
  }

  const windowOps = Object.freeze({
    label: 'mock',
    minimizable: true,
    maximizable: true,
    close: () => Promise.resolve(),
    minimize: () => Promise.resolve(),
    toggleMaximize: () => Promise.resolve(),
    startDragging: () => Promise.resolve(),
  });

  window.nativeBridge = Object.freeze({
    invoke,
    listen: () => Promise.resolve(() => {}),
    currentWindow: () => windowOps,
    app: Object.freeze({ getVersion: () => invoke('plugin:app|version', {}) }),
    core: Object.freeze({ invoke }),
  });
})();

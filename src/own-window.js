// A view in a window of its own: the window's page carries the title bar and
// an empty host, and the view's markup is fetched into the host, so it is
// written once, in view.html. False, with a console error, when it cannot be had.
export async function loadViewInto(host, name) {
  try {
    const reply = await fetch('view.html');
    if (!reply.ok) throw new Error(`fragment view.html -> HTTP ${reply.status}`);
    host.innerHTML = await reply.text();
    return true;
  } catch (e) {
    console.error(`${name} fragment load failed:`, String(e && e.message || e));
    return false;
  }
}

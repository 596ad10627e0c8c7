// A view in a window of its own: the window's page is a title bar (when the
// window has one) over an empty host, and the view's markup (view.html) and
// module (main.js) beside the page are loaded into the host the way the
// shell loads them into its content area.

import { mountView } from './page.js';

// The window's title bar names the view, so the view's own heading goes and
// its actions move to the right of the bar.
function adoptTitlebar(root) {
  const bar = document.querySelector('body > .titlebar');
  const head = root.querySelector('.view-head');
  if (!bar || !head) return;
  const actions = head.querySelector('.view-head-actions');
  if (actions) {
    actions.classList.replace('view-head-actions', 'titlebar-right');
    bar.append(actions);
  }
  head.remove();
}

const host = document.querySelector('[data-view-host]');
if (host) {
  const here = new URL('./', document.baseURI);
  mountView({ fragment: new URL('view.html', here).href, module: new URL('main.js', here).href }, host, {
    label: host.dataset.viewHost || 'view',
    adopt: (mod, root) => adoptTitlebar(root),
  });
}

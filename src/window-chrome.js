// Makes the drawn title bar of a frameless window behave like a real one:
// the bar drags the window and the dots close, minimise and zoom it. A dot
// for what the window does not allow is not drawn.
(function () {
  'use strict';

  function currentWindow() {
    const bridge = window.nativeBridge;
    return bridge && typeof bridge.currentWindow === 'function' ? bridge.currentWindow() : null;
  }

  const BUTTONS = [
    {
      selector: '.light.r',
      label: 'Close window',
      run: () => {
        const win = currentWindow();
        if (win) return win.close();
        window.close();
      },
    },
    {
      selector: '.light.y',
      label: 'Minimize window',
      allowed: (win) => win.minimizable,
      run: () => {
        const win = currentWindow();
        if (win) return win.minimize();
      },
    },
    {
      selector: '.light.g',
      label: 'Zoom window',
      allowed: (win) => win.maximizable,
      run: () => {
        const win = currentWindow();
        if (win) return win.toggleMaximize();
      },
    },
  ];

  // A refusal (the window went away meanwhile) is reported, not left unhandled.
  function press(button) {
    Promise.resolve(button.run()).catch((e) => console.warn(`${button.label} refused:`, String(e)));
  }

  function wire(bar, button) {
    const element = bar.querySelector(button.selector);
    if (!element) return;
    const win = currentWindow();
    if (win && button.allowed && !button.allowed(win)) {
      element.remove();
      return;
    }
    element.setAttribute('role', 'button');
    element.setAttribute('tabindex', '0');
    element.setAttribute('aria-label', button.label);
    element.classList.add('light--interactive');
    // The press must not reach the drag region around the dots.
    element.addEventListener('mousedown', (e) => e.stopPropagation());
    element.addEventListener('click', (e) => {
      e.preventDefault();
      press(button);
    });
    element.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      press(button);
    });
  }

  function install() {
    const bar = document.querySelector('.titlebar');
    if (!bar) return;
    bar.setAttribute('data-drag-region', '');
    for (const part of bar.querySelectorAll('.title, .step-counter')) part.setAttribute('data-drag-region', '');
    const lights = bar.querySelector('.lights');
    if (lights) lights.removeAttribute('aria-hidden');
    for (const button of BUTTONS) wire(bar, button);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', install, { once: true });
  else install();
})();

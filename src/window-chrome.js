// Makes the drawn title bar of a frameless window behave like a real one:
// the bar drags the window and the three dots close, minimise and zoom it.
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
        if (win) win.close();
        else window.close();
      },
    },
    {
      selector: '.light.y',
      label: 'Minimize window',
      run: () => {
        const win = currentWindow();
        if (win) win.minimize();
      },
    },
    {
      selector: '.light.g',
      label: 'Zoom window',
      run: () => {
        const win = currentWindow();
        if (win) win.toggleMaximize();
      },
    },
  ];

  function wire(bar, button) {
    const element = bar.querySelector(button.selector);
    if (!element) return;
    element.setAttribute('role', 'button');
    element.setAttribute('tabindex', '0');
    element.setAttribute('aria-label', button.label);
    element.classList.add('light--interactive');
    // The press must not reach the drag region around the dots.
    element.addEventListener('mousedown', (e) => e.stopPropagation());
    element.addEventListener('click', (e) => {
      e.preventDefault();
      button.run();
    });
    element.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      button.run();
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

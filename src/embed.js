// Marks a stand-alone view page that is hosted inside another page (a frame,
// or ?embedded=1), so the shared style sheet hides its own title bar.
(function () {
  'use strict';
  let framed;
  try {
    framed = window.self !== window.top;
  } catch (e) {
    // A cross-origin parent refuses the comparison: that, too, is a frame.
    framed = true;
  }
  let asked = false;
  try {
    asked = new URLSearchParams(window.location.search).get('embedded') === '1';
  } catch (e) {
    asked = false;
  }
  if (!framed && !asked) return;

  window.__ravoEmbedded = true;
  const mark = () => document.documentElement.classList.add('embedded');
  if (document.documentElement) mark();
  else document.addEventListener('DOMContentLoaded', mark, { once: true });
})();

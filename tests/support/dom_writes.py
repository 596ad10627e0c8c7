"""What a page writes to its document, read through WebDriver: run START in
the page, act, then read READ (a list of [kind, where, nodes added, nodes
removed, attribute] since START, where is the nearest id, else the class)."""

START = """
window.__writes = [];
if (window.__writesObserver) window.__writesObserver.disconnect();
const where = (node) => {
  for (let n = node; n; n = n.parentNode) if (n.id) return '#' + n.id;
  return node.className || node.nodeName;
};
// A pulse's own steps (setPulse in page.js) are not writes of the view's.
const pulseStep = (r) => r.type === 'attributes' && r.attributeName === 'style' &&
  /--pulse/.test((r.oldValue || '') + (r.target.getAttribute('style') || ''));
window.__writesObserver = new MutationObserver((records) => {
  for (const r of records) {
    if (pulseStep(r)) continue;
    window.__writes.push([r.type, where(r.target.nodeType === 1 ? r.target : r.target.parentNode),
                          r.addedNodes.length, r.removedNodes.length, r.attributeName]);
  }
});
window.__writesObserver.observe(document.documentElement,
                                {subtree: true, childList: true, attributes: true, attributeOldValue: true,
                                 characterData: true});
done(null);
"""

# Delivered records only: a macrotask lets the observer's callback run first.
READ = "setTimeout(() => done(window.__writes.splice(0)), 0);"


def totals(writes, where):
    """Nodes added and removed at `where` (an id with "#"), and every write elsewhere."""
    added = sum(w[2] for w in writes if w[1] == where)
    removed = sum(w[3] for w in writes if w[1] == where)
    return added, removed, [w for w in writes if w[1] != where]

"""What a user sees of a page, read through WebDriver: SEEN defines, in the
page, `seen(node)` and `seenParts(parts)`.

`seen(node)` holds when the element is laid out with a box of at least one
pixel each way, no element from it up to the document is styled out of
sight (display none, visibility hidden or collapse, opacity 0), some of its
box lies inside the window and inside every ancestor that clips what
overflows it, and at the middle of that part the page shows the element
itself (or what it holds), not something laid over it. An element that is
merely present, or has `hidden` unset, does not count.

`seenParts({name: selector}, {scroll})` gives, for each name, whether the
first element the selector finds is seen (false when there is none); with
`scroll` each is first scrolled into view, as a user would scroll to it."""

SEEN = """
const seen = (node) => {
  if (!node || !node.isConnected) return false;
  let box = node.getBoundingClientRect();
  if (box.width < 1 || box.height < 1) return false;
  let left = Math.max(box.left, 0), top = Math.max(box.top, 0);
  let right = Math.min(box.right, innerWidth), bottom = Math.min(box.bottom, innerHeight);
  for (let n = node; n && n.nodeType === 1; n = n.parentElement) {
    const style = getComputedStyle(n);
    if (style.display === 'none' || style.visibility === 'hidden' || style.visibility === 'collapse' ||
        Number(style.opacity) === 0) return false;
    if (n !== node && (style.overflowX !== 'visible' || style.overflowY !== 'visible')) {
      const clip = n.getBoundingClientRect();
      left = Math.max(left, clip.left); top = Math.max(top, clip.top);
      right = Math.min(right, clip.right); bottom = Math.min(bottom, clip.bottom);
    }
  }
  if (right - left < 1 || bottom - top < 1) return false;
  const top_ = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
  return Boolean(top_) && (node === top_ || node.contains(top_));
};
const seenParts = (parts, {scroll = false} = {}) => Object.fromEntries(
  Object.entries(parts).map(([name, selector]) => {
    const node = document.querySelector(selector);
    if (node && scroll) node.scrollIntoView({block: 'nearest'});
    return [name, seen(node)];
  }));
"""

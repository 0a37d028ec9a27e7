// How the texts of a table column are cut when too long, and how wide each column is.

const PLACEHOLDER = '—';

function chars(text) {
  return Array.from(String(text ?? ''));
}

function sharedStart(a, b) {
  let n = 0;
  while (n < a.length && n < b.length && a[n] === b[n]) n++;
  return n;
}

function sharedEnd(a, b, limit) {
  let n = 0;
  while (n < limit && a[a.length - 1 - n] === b[b.length - 1 - n]) n++;
  return n;
}

/**
 * The cut of one column's texts. `start`: how many characters every text begins with; that
 * part is cut first, from its end, so the texts keep their first characters and the part that
 * tells them apart. `endsAlike`: whether every text also ends the same way; then the rest is
 * cut at its end (the alike end goes first), else at its start (the end that differs stays).
 * A column with fewer than two different texts shares nothing.
 */
export function cutPlan(texts) {
  const list = [...new Set(texts.filter((t) => typeof t === 'string' && t !== '' && t !== PLACEHOLDER))].map(chars);
  if (list.length < 2) return { start: 0, endsAlike: false };
  let start = list[0].length;
  for (const text of list) start = Math.min(start, sharedStart(list[0], text));
  const shortest = Math.min(...list.map((t) => t.length));
  let end = shortest - start;
  for (const text of list) end = Math.min(end, sharedEnd(list[0], text, shortest - start));
  // A shared last character or two (a digit, a letter) is chance, not a shared ending.
  return { start, endsAlike: end >= 3 };
}

/** The text split where its plan cuts: `head` is cut first, then `rest` (at its start when `keepEnd`). */
export function cutParts(text, plan) {
  const all = chars(text);
  const at = plan.start < all.length ? plan.start : 0;
  return { head: all.slice(0, at).join(''), rest: all.slice(at).join(''), keepEnd: !plan.endsAlike };
}

// Widths in px of the table's text (0.85rem) in the fonts the page falls back to, on the safe
// side: a character of a proportional text, a bold header, a monospaced text; and a cell's padding.
const CHAR_PX = 8;
const HEADER_CHAR_PX = 9;
const MONO_CHAR_PX = 8.2;
const CELL_PX = 20;
// The table's width at the window's smallest size, less a scroll bar of the view.
export const NARROWEST_TABLE_PX = 660;

/**
 * The columns' shares of the table's width in percent, by what they hold. Each column asks for
 * its longest text, at most `max` characters, and never less than its header; at the narrowest
 * width every header fits whole, and what is left goes to the columns by what they asked for
 * beyond their headers. Wider, every column widens in the same proportion.
 */
export function columnShares(columns, width = NARROWEST_TABLE_PX) {
  const sized = columns.map(({ header, texts, max = 40, mono = false }) => {
    const floor = chars(header).length * HEADER_CHAR_PX + CELL_PX;
    let longest = 0;
    for (const text of texts) longest = Math.max(longest, chars(text).length);
    const wish = Math.max(floor, Math.min(max, longest) * (mono ? MONO_CHAR_PX : CHAR_PX) + CELL_PX);
    return { floor, wish };
  });
  const floors = sized.reduce((sum, c) => sum + c.floor, 0);
  const wishes = sized.reduce((sum, c) => sum + c.wish, 0);
  let px;
  if (wishes <= width || wishes === floors) {
    px = sized.map((c) => c.wish);
  } else {
    // A pixel a column to spare, for the rounding of the shares below.
    const k = Math.max(0, (width - sized.length - floors) / (wishes - floors));
    px = sized.map((c) => c.floor + (c.wish - c.floor) * k);
  }
  const sum = px.reduce((a, b) => a + b, 0);
  return px.map((w) => Math.floor((w / sum) * 1000) / 10);
}

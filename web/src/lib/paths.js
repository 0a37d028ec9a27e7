// Small text helpers for the paths and times that the tables show.

function normalise(path) {
  return String(path ?? '').replaceAll('/', '\\').replace(/\\+$/, '');
}

/**
 * The path below the root folder, compared case-insensitively with either separator; a path
 * equal to the root or outside it comes back whole. A path written with slashes only (as on
 * Linux) is shown with slashes again.
 */
export function relativeToRoot(path, root) {
  const text = String(path ?? '');
  const p = normalise(text);
  const r = normalise(root);
  let out = p;
  if (r !== '' && p.toLowerCase().startsWith(`${r.toLowerCase()}\\`)) {
    out = p.slice(r.length + 1);
  }
  return text.includes('\\') || !text.includes('/') ? out : out.replaceAll('\\', '/');
}

/** The path without its last separator and what follows it; a bare name comes back unchanged. */
export function parentFolder(path) {
  const text = String(path ?? '');
  const cut = Math.max(text.lastIndexOf('\\'), text.lastIndexOf('/'));
  return cut < 0 ? text : text.slice(0, cut);
}

/** A parseable date and time in the system's local format; anything else unchanged. */
export function formatTimestamp(text) {
  if (typeof text !== 'string') return text ?? '';
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

/**
 * Keys for a keyed list: the preferred key of each row, made unique by its position where it
 * repeats (job rows without a code all carry "—").
 */
export function uniqueKeys(rows, keyOf) {
  const seen = new Set();
  return rows.map((row, index) => {
    let key = String(keyOf(row));
    while (seen.has(key)) key = `${key}#${index}`;
    seen.add(key);
    return key;
  });
}

// What the conflict banner shows of a clash payload. The clashes a cycle finds first come as a
// list; the clashes that still stand come as their summary (how many, the first few and a key
// of the whole set), so that thousands of them stay a small message.

/** The first names shown: a banner of more clashes shows only their number. */
export const NAMED_CLASHES = 3;

const NONE = Object.freeze({ count: 0, items: [], dismissed: [] });

const pathsOf = (items) => items.map((item) => item?.path).filter((p) => typeof p === 'string');

/**
 * `count` clashes, the `items` the banner may name, and what a dismissal hands back to the
 * shell (`dismissed`: every path it knows, and the summary's key). Anything else is no clash.
 */
export function clashReport(payload) {
  if (Array.isArray(payload)) return { count: payload.length, items: payload, dismissed: pathsOf(payload) };
  if (payload === null || typeof payload !== 'object') return NONE;
  const { count, items, key } = payload;
  if (!Number.isSafeInteger(count) || count < 0 || !Array.isArray(items)) return NONE;
  const shown = items.slice(0, Math.min(count, NAMED_CLASHES));
  const dismissed = typeof key === 'string' ? [key] : [];
  if (shown.length === count) dismissed.push(...pathsOf(shown));
  return { count, items: shown, dismissed };
}

// Outside texts (codes, names, file names, paths, server messages) must not reorder what the
// page shows: a file name holding U+202E would show "report\u202Egnp.exe" as "reportexe.png".

// Embeddings and overrides end at U+202C, isolates at U+2069.
const OPENERS = /[\u202A\u202B\u202D\u202E\u2066\u2067\u2068]/g;

/**
 * The text with every direction control closed right where it stands, so that none of them
 * reorders the characters after it; the characters themselves stay. Anything but a text
 * comes back unchanged.
 */
export function isolateControls(text) {
  if (typeof text !== 'string') return text;
  return text.replace(OPENERS, (c) => c + (c >= '\u2066' ? '\u2069' : '\u202C'));
}

// Lists are paged to the measured height of their box, never scrolled.

export const ROW_HEIGHT = 34;
export const HEADER_HEIGHT = 34;
export const MIN_ROWS = 5;
export const JOB_COUNT_CAP = 500;

export const LOG_MAX_LINES = 500;
export const LOG_REFRESH_MS = 3000;
export const LOG_LINE_HEIGHT = 18;
export const LOG_ALLOWANCE = 36;
export const MIN_LINES = 5;

function measured(height) {
  return Number.isFinite(height) ? height : 0;
}

export function rowsPerPage(height) {
  return Math.max(MIN_ROWS, Math.floor((measured(height) - HEADER_HEIGHT) / ROW_HEIGHT));
}

export function linesPerPage(height) {
  return Math.max(MIN_LINES, Math.floor((measured(height) - LOG_ALLOWANCE) / LOG_LINE_HEIGHT));
}

export function pageCount(items, perPage) {
  return Math.max(1, Math.ceil(items / perPage));
}

/** An index past the last page (list shrank, box grew) goes back to the first page. */
export function validIndex(index, pages) {
  return Number.isInteger(index) && index >= 0 && index < pages ? index : 0;
}

export function pageRows(rows, index, perPage) {
  return rows.slice(index * perPage, (index + 1) * perPage);
}

export function prevIndex(index) {
  return Math.max(0, index - 1);
}

export function nextIndex(index, pages) {
  return Math.min(pages - 1, index + 1);
}

/** Log lines: split at every line feed; an empty text has no lines. */
export function splitLines(text) {
  return typeof text === 'string' && text !== '' ? text.split('\n') : [];
}

/** Page k of the log counts back from the newest line: page 0 holds the last lines. */
export function logPageText(lines, index, perPage) {
  const end = Math.max(0, lines.length - index * perPage);
  const start = Math.max(0, end - perPage);
  return lines.slice(start, end).join('\n');
}

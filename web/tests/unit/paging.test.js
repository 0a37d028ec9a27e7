import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  rowsPerPage,
  linesPerPage,
  pageCount,
  validIndex,
  pageRows,
  prevIndex,
  nextIndex,
  splitLines,
  logPageText
} from '../../src/lib/paging.js';

test('rows and lines per page follow the box height, never below five', () => {
  for (const [h, rows] of [[374, 10], [373, 9], [237, 5], [238, 6], [0, 5], [-50, 5], [NaN, 5]]) {
    assert.equal(rowsPerPage(h), rows, `rows at ${h}`);
  }
  for (const [h, lines] of [[400, 20], [143, 5], [144, 6], [0, 5]]) assert.equal(linesPerPage(h), lines, `lines at ${h}`);
});

test('pages, slices and the arrows', () => {
  assert.equal(pageCount(0, 5), 1);
  assert.equal(pageCount(11, 5), 3);
  assert.equal(pageCount(500, 20), 25);
  const rows = Array.from({ length: 11 }, (_, i) => i);
  assert.deepEqual(pageRows(rows, 2, 5), [10]);
  assert.deepEqual(pageRows(rows, 0, 5), [0, 1, 2, 3, 4]);
  assert.equal(prevIndex(0), 0);
  assert.equal(nextIndex(2, 3), 2);
  assert.equal(nextIndex(0, 3), 1);
  // a page that no longer exists goes back to the first one
  assert.equal(validIndex(2, pageCount(6, 5)), 0);
  assert.equal(validIndex(1, 2), 1);
});

test('the log pages back from the newest line', () => {
  const lines = splitLines(Array.from({ length: 12 }, (_, i) => `line ${i + 1}`).join('\n'));
  assert.equal(pageCount(lines.length, 5), 3);
  assert.equal(logPageText(lines, 0, 5), 'line 8\nline 9\nline 10\nline 11\nline 12');
  assert.equal(logPageText(lines, 1, 5), 'line 3\nline 4\nline 5\nline 6\nline 7');
  assert.equal(logPageText(lines, 2, 5), 'line 1\nline 2');
  assert.deepEqual(splitLines(''), []);
  assert.deepEqual(splitLines('a\r\nb\n'), ['a\r', 'b', '']);
  assert.equal(logPageText(splitLines('a\nb\n'), 0, 5), 'a\nb\n');
});

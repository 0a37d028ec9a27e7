import { test } from 'node:test';
import assert from 'node:assert/strict';
import { clashReport } from '../../src/lib/clashes.js';

test('a clash list and the summary of the clashes that stand read alike', () => {
  const a = { filename: 'a.stl', path: '/r/a.stl' };
  const b = { filename: 'b.stl', path: '/r/b.stl' };
  const cases = [
    [[a, b], { count: 2, items: [a, b], dismissed: ['/r/a.stl', '/r/b.stl'] }],
    [{ count: 2, items: [a, b], key: 'k2' }, { count: 2, items: [a, b], dismissed: ['k2', '/r/a.stl', '/r/b.stl'] }],
    // thousands that stand: their number and key, the first names only
    [{ count: 5000, items: [a, b, a, b], key: 'k' }, { count: 5000, items: [a, b, a], dismissed: ['k'] }],
    [{ count: 0, items: [], key: 'k0' }, { count: 0, items: [], dismissed: ['k0'] }],
    // nothing a banner could show
    [null, { count: 0, items: [], dismissed: [] }],
    ['[]', { count: 0, items: [], dismissed: [] }],
    [{ count: -1, items: [] }, { count: 0, items: [], dismissed: [] }],
    [{ count: 2.5, items: [a] }, { count: 0, items: [], dismissed: [] }],
    [{ count: 1, items: 'a' }, { count: 0, items: [], dismissed: [] }]
  ];
  for (const [payload, expected] of cases) assert.deepEqual(clashReport(payload), expected, JSON.stringify(payload));
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cutPlan, cutParts, columnShares, NARROWEST_TABLE_PX } from '../../src/lib/cut.js';

test('a column cuts the start its texts share first, and its rest by how they end', () => {
  const cases = [
    // alike at both ends: the differing middle stays, the alike end goes first
    [['LAB-2026-0012-ZIRCONIA-XL', 'LAB-2026-0031-ZIRCONIA-XL'], { start: 11, endsAlike: true }],
    // alike at the start only: the end stays
    [['LAB-2024-05-00000', 'LAB-2024-05-00013'], { start: 15, endsAlike: false }],
    // one or two shared last characters are chance
    [['AB12C', 'XY34C'], { start: 0, endsAlike: false }],
    // fewer than two different texts, placeholders left out: nothing is shared
    [['LAB-1', 'LAB-1', '—', ''], { start: 0, endsAlike: false }],
    [[], { start: 0, endsAlike: false }],
    // a text that is the others' start
    [['LAB-1', 'LAB-12', 'LAB-13'], { start: 5, endsAlike: false }]
  ];
  for (const [texts, plan] of cases) assert.deepEqual(cutPlan(texts), plan, texts.join(' '));
});

test('a text splits where its plan cuts, by characters', () => {
  assert.deepEqual(cutParts('LAB-2026-0012-ZIRCONIA-XL', { start: 9, endsAlike: true }), {
    head: 'LAB-2026-',
    rest: '0012-ZIRCONIA-XL',
    keepEnd: false
  });
  // a text no longer than the shared start is not split
  assert.deepEqual(cutParts('LAB-1', { start: 5, endsAlike: false }), { head: '', rest: 'LAB-1', keepEnd: true });
  // a character outside the basic plane is never split in two
  assert.deepEqual(cutParts('😀😀x', { start: 1, endsAlike: false }).head, '😀');
});

test('column widths follow their texts, and every header fits at the narrowest width', () => {
  const headers = ['Código', 'Formulario', 'Estado', 'Archivos', 'Carpeta', 'Actualizado'];
  const texts = [
    ['LAB-2026-0012-ZIRCONIA-XL'],
    ['Corona in zirconia su impianto avvitato, arcata superiore completa'],
    ['En producción'],
    ['12'],
    ['📁 2026/05/Studio Odontoiatrico Dottor Bianchi Associato/LAB-2026-0012-ZIRCONIA-XL'],
    ['2024-05-28T10:00:00.123456+02:00']
  ];
  const shares = columnShares(headers.map((header, i) => ({ header, texts: texts[i], mono: i === 0 || i === 4 })));
  assert.ok(shares.reduce((a, b) => a + b, 0) <= 100);
  headers.forEach((header, i) =>
    assert.ok((shares[i] / 100) * NARROWEST_TABLE_PX >= header.length * 9 + 20, `${header}: ${shares[i]}%`)
  );
  // what is left beyond the headers goes to the long texts, not to the short count
  assert.ok((shares[0] / 100) * NARROWEST_TABLE_PX > 'Código'.length * 9 + 20 + 10, `${shares[0]}%`);
  assert.ok((shares[3] / 100) * NARROWEST_TABLE_PX < 'Archivos'.length * 9 + 20 + 2, `${shares[3]}%`);
  // a long text asks for no more than its cap
  const capped = columnShares([
    { header: 'A', texts: ['x'.repeat(200)], max: 10 },
    { header: 'B', texts: ['x'.repeat(10)], max: 10 }
  ]);
  assert.deepEqual(capped, [50, 50]);
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isolateControls } from '../../src/lib/bidi.js';
import { formatErrorWith } from '../../src/lib/errors.js';
import { translateIn } from '../../src/lib/i18n/core.js';

test('every direction control is closed where it stands; other text stays', () => {
  const cases = [
    ['report\u202Egnp.exe', 'report\u202E\u202Cgnp.exe'],
    ['\u202A\u202B\u202D', '\u202A\u202C\u202B\u202C\u202D\u202C'],
    ['a\u2066b\u2067c\u2068d', 'a\u2066\u2069b\u2067\u2069c\u2068\u2069d'],
    // closers, marks and right-to-left letters are left alone
    ['\u202C\u2069\u200E\u200F\u061C', '\u202C\u2069\u200E\u200F\u061C'],
    ['אב 12.stl', 'אב 12.stl'],
    ['', '']
  ];
  for (const [text, expected] of cases) assert.equal(isolateControls(text), expected, JSON.stringify(text));
  assert.equal(isolateControls(null), null);
  assert.equal(isolateControls(7), 7);
});

test('error details and values put into texts come with their controls closed', () => {
  const en = (key, values) => translateIn('en', key, values);
  assert.equal(formatErrorWith(en, { kind: 'Io', detail: 'x\u202Ey' }), 'Unexpected error. (x\u202E\u202Cy)');
  assert.equal(formatErrorWith(en, 'x\u2067y'), 'x\u2067\u2069y');
  assert.match(en('main.updateReady', { v: '1\u202E2' }), /v1\u202E\u202C2 ready/);
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));

test('the page logo is the program mark', (t) => {
  const mark = here('../../../icons/icon.svg');
  if (!existsSync(mark)) return t.skip('no icons folder beside the web folder');
  assert.equal(readFileSync(here('../../static/logo.svg'), 'utf8'), readFileSync(mark, 'utf8'));
});

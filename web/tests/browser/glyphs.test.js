// Every symbol of the page's texts is drawn by some font of the system, not as the box of a
// missing glyph (the pause switch and the folder buttons need a colour emoji font).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { browserSession, openSignedIn, jobs } from './harness.js';

const session = browserSession();
const lib = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'src', 'lib');

// Symbols and punctuation beyond Latin-1 in the views and the text tables.
async function symbols() {
  const found = new Set();
  for (const entry of await readdir(lib, { recursive: true })) {
    if (!/\.(svelte|js)$/.test(entry)) continue;
    for (const ch of await readFile(join(lib, entry), 'utf8'))
      if (ch.codePointAt(0) >= 0x2000 && /[\p{S}\p{P}]/u.test(ch)) found.add(ch);
  }
  return [...found];
}

test('the symbols of the views are drawn, in the fonts of the pause switch and the folder buttons', async () => {
  const wanted = await symbols();
  for (const ch of ['⏸', '📁', '▶', '⚙']) assert.ok(wanted.includes(ch), ch);
  const page = await openSignedIn(session.browser, session.server, { answers: { poll_now: [true, jobs(1)] } });
  await page.locator('.folder').waitFor();
  const missing = await page.evaluate((chars) => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 64;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const draw = (family, ch) => {
      ctx.clearRect(0, 0, 64, 64);
      ctx.font = `40px ${family}`;
      ctx.fillStyle = '#fff';
      ctx.fillText(ch, 4, 48);
      return ctx.getImageData(0, 0, 64, 64).data.join();
    };
    const out = [];
    for (const selector of ['.pause', '.folder']) {
      const family = getComputedStyle(document.querySelector(selector)).fontFamily;
      // U+0378 is unassigned: what this font list draws for a glyph that no font has
      const box = draw(family, '\u0378');
      for (const ch of chars) if (draw(family, ch) === box) out.push(`${ch} (U+${ch.codePointAt(0).toString(16)}) in ${selector}`);
    }
    return out;
  }, wanted);
  assert.deepEqual(missing, []);
  await page.context().close();
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { TABLES } from '../../src/lib/i18n/texts.js';
import { translateIn, fill, pickLocale, labelIn, isSupported, SUPPORTED_LOCALES, LANGUAGE_NAMES } from '../../src/lib/i18n/core.js';

const placeholders = (text) => (text.match(/\{\w+\}/g) ?? []).sort();

// The native side checks SUPPORTED_LOCALES against its own languages.
test('every language has the keys of English with their placeholders', () => {
  const keys = Object.keys(TABLES.en);
  assert.deepEqual(Object.keys(TABLES).sort(), [...SUPPORTED_LOCALES].sort());
  assert.deepEqual(Object.keys(LANGUAGE_NAMES).sort(), [...SUPPORTED_LOCALES].sort());
  for (const lang of SUPPORTED_LOCALES) {
    assert.deepEqual(Object.keys(TABLES[lang]).sort(), [...keys].sort(), lang);
    for (const key of keys) {
      assert.ok(TABLES[lang][key] !== '', `${lang} ${key} empty`);
      assert.deepEqual(placeholders(TABLES[lang][key]), placeholders(TABLES.en[key]), `${lang} ${key}`);
    }
  }
});

// A key the page names without an English text shows as the key itself, in every language.
test('every text the page names by its key has an English text', () => {
  const src = fileURLToPath(new URL('../../src', import.meta.url));
  const named = /(?:translate\(|\b(?:text|hint|label): )'([a-zA-Z]+\.[a-zA-Z.]+)'/g;
  const missing = [];
  const seen = new Set();
  for (const entry of readdirSync(src, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile() || !/\.(svelte|js)$/.test(entry.name)) continue;
    const path = `${entry.parentPath}/${entry.name}`;
    for (const [, key] of readFileSync(path, 'utf8').matchAll(named)) {
      seen.add(key);
      if (!Object.hasOwn(TABLES.en, key)) missing.push(`${path.slice(src.length + 1)}: ${key}`);
    }
  }
  // one of each way of naming a key, so that a pattern that no longer matches does not pass empty
  for (const key of ['coda.prevPage', 'settings.notifications', 'tab.log', 'settings.retentionHint']) {
    assert.ok(seen.has(key), key);
  }
  assert.deepEqual(missing, []);
});

test("counted texts take each language's plural forms; the plural form stays the key's own", () => {
  const cases = [
    ['en', 1, '⚠ 1 file in conflict'],
    ['en', 2, '⚠ 2 files in conflict'],
    ['en', 0, '⚠ 0 files in conflict'],
    ['it', 1, '⚠ 1 file in conflitto'],
    ['de', 1, '⚠ 1 Datei im Konflikt'],
    ['de', 5, '⚠ 5 Dateien im Konflikt'],
    // French counts 0 and 1 alike
    ['fr', 0, '⚠ 0 fichier en conflit'],
    ['fr', 1, '⚠ 1 fichier en conflit'],
    ['fr', 2, '⚠ 2 fichiers en conflit'],
    ['es', 1, '⚠ 1 archivo en conflicto'],
    ['es', 1.5, '⚠ 1.5 archivos en conflicto']
  ];
  for (const [lang, n, start] of cases) {
    const text = translateIn(lang, 'main.conflictBanner', { n });
    assert.ok(text.startsWith(start), `${lang} ${n}: ${text}`);
  }
  assert.equal(translateIn('en', 'coda.count', { n: 1 }), '1 job · click a row to open the MVR page');
  assert.equal(translateIn('en', 'partner.count', { n: 1 }), '1 file received from partners');
  assert.equal(translateIn('en', 'coda.pageOf', { p: 1, n: 1 }), 'Page 1 of 1');
  // a count that is no number takes the plural form
  assert.equal(translateIn('en', 'partner.count', { n: '1' }), '1 files received from partners');
});

test('translate falls back to English, then to the key', () => {
  assert.equal(translateIn('en', 'coda.pageOf', { p: 2, n: 7 }), 'Page 2 of 7');
  assert.equal(translateIn('de', 'coda.pageOf', { p: 2, n: 7 }), 'Seite 2 von 7');
  assert.equal(translateIn('en', 'no.such.key'), 'no.such.key');
  assert.equal(translateIn('xx', 'tab.log'), 'Log');
  assert.equal(translateIn('en', 'settings.pollInterval'), 'Polling interval: {n} min');
  // inherited object members are not keys
  assert.equal(translateIn('en', 'constructor'), 'constructor');
  assert.equal(translateIn('toString', 'tab.queue'), 'Queue');
});

test('placeholders are filled in order, each value once', () => {
  const cases = [
    ['{a} and {a}', { a: 1 }, '1 and 1'],
    ['{a}', { a: '{a}' }, '{a}'],
    ['{a}', { a: '{b}', b: 'x' }, 'x'],
    ['{b}', { a: '{b}', b: 'x' }, 'x'],
    ['{a} {missing}', { a: 0, extra: 9 }, '0 {missing}'],
    ['{v}', { v: '' }, ''],
    ['{n}', { n: undefined }, '{n}']
  ];
  for (const [text, values, expected] of cases) assert.equal(fill(text, values), expected, text);
});

test('resolving the language: exact codes, else the web view language, else English', () => {
  const cases = [
    ['fr', 'de-AT', 'fr'],
    ['IT', 'de-AT', 'de'],
    ['it-IT', 'qaa-BR', 'en'],
    [null, '', 'en'],
    [null, 'ES', 'es'],
    ['', 'it', 'it'],
    [undefined, undefined, 'en']
  ];
  for (const [code, view, expected] of cases) assert.equal(pickLocale(code, view), expected, `${code} ${view}`);
  assert.equal(isSupported('en'), true);
  assert.equal(isSupported('EN'), false);
});

test('status and type labels show unknown values unchanged', () => {
  assert.equal(labelIn('fr', 'status', 'pronto'), 'Prêt');
  assert.equal(labelIn('fr', 'status', '—'), '—');
  assert.equal(labelIn('en', 'status', 'sconosciuto'), 'sconosciuto');
  assert.equal(labelIn('fr', 'tipo', 'cad'), 'CAO');
  assert.equal(labelIn('it', 'tipo', 'scan'), 'scan');
});

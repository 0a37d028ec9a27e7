// Outside texts cannot reorder what the page draws: a file name holding U+202E ("…\u202Egnp.exe")
// shows its characters in their stored order, and one text does not move the text beside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, openSignedIn, mock, until, expectCount, expectText } from './harness.js';

const session = browserSession();
const RLO = '\u202E';
const hostile = (prefix) => `${prefix}${RLO}gnp.exe`;

/**
 * The left edge, as drawn, of each of `chars` in the element's text: each is the first
 * occurrence after the one before (or after `from`).
 */
async function drawnX(locator, chars, from = '') {
  return locator.evaluate(
    (el, [chars, from]) => {
      const nodes = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
      const text = nodes.map((n) => n.data).join('');
      let at = from === '' ? 0 : text.indexOf(from);
      if (at < 0) return `no ${JSON.stringify(from)} in ${JSON.stringify(text)}`;
      return chars.map((ch) => {
        at = text.indexOf(ch, at);
        if (at < 0) return `no ${ch} in ${JSON.stringify(text)}`;
        let offset = at++;
        const node = nodes.find((n) => (offset < n.data.length ? true : ((offset -= n.data.length), false)));
        const range = document.createRange();
        range.setStart(node, offset);
        range.setEnd(node, offset + 1);
        return range.getBoundingClientRect().left;
      });
    },
    [chars, from]
  );
}

async function assertInOrder(locator, chars, from = RLO) {
  const xs = await drawnX(locator, chars, from);
  for (let i = 1; i < xs.length; i++)
    assert.ok(xs[i - 1] < xs[i], `${locator}: ${chars.join(' ')} drawn at ${JSON.stringify(xs)}`);
}

test('codes, names, states, paths, times and file names of both tables, the banner, errors and the log', async () => {
  const job = {
    codice: hostile('J'),
    job_id: 'id-0',
    form_nome: hostile('F'),
    stato: hostile('S'),
    file_count: 1,
    updated_at: hostile('U'),
    folder: `/home/lab/Mevrano/2024/${hostile('D')}`
  };
  const output = {
    job_output_file_id: 'out-0',
    job_id: 'id-0',
    codice: hostile('P'),
    partner_nome: hostile('N'),
    tipo: hostile('T'),
    filename: hostile('f'),
    local_path: `/home/lab/Mevrano/_da-partner/${hostile('D')}/f.stl`,
    caricato_at: hostile('C'),
    scaricato_at: hostile('A')
  };
  const page = await openSignedIn(session.browser, session.server, {
    answers: {
      poll_now: [true, [job]],
      list_partner_outputs: [true, [output]],
      open_folder: [false, { kind: 'FolderNotFound', detail: `/x/${hostile('E')}` }],
      read_logs: [true, `INFO mvr: scaricato ${hostile('L')} ok\nnext line`]
    }
  }, { width: 1600 }); // the banner's names on the line of its text
  await expectCount(page.locator('tbody tr'), 1);
  const cells = page.locator('tbody tr td');
  for (const i of [0, 1, 2, 4, 5]) await assertInOrder(cells.nth(i), ['g', 'p', 'x']);

  // the error line: the path keeps its order and the closing parenthesis stays at the end
  await page.locator('button.folder').click();
  const error = page.locator('.coda .error');
  await expectText(error, /^Folder not found/);
  await assertInOrder(error, ['g', 'x', ')']);

  await page.locator('.tabs button', { hasText: 'From partners' }).click();
  await expectCount(page.locator('tbody tr'), 1);
  for (const i of [0, 1, 2, 3, 4, 5]) await assertInOrder(cells.nth(i), ['g', 'p', 'x']);
  // tooltips are plain text: every control is closed where it stands
  assert.equal(await cells.nth(3).getAttribute('title'), `f${RLO}\u202Cgnp.exe`);
  assert.match(await cells.nth(5).getAttribute('title'), new RegExp(`C${RLO}\u202Cgnp\\.exe$`));
  assert.match(await page.locator('button.folder').getAttribute('title'), new RegExp(`${RLO}\u202Cgnp\\.exe$`));

  // file names in the banner: neither one reorders the next, by controls or by their letters
  await until(page, () => window.__mock.listenerCount('alert:collision') === 1);
  const files = page.locator('.conflict-banner .files');
  await mock(page, (list) => window.__mock.emit('alert:collision', list), [{ filename: hostile('a') }, { filename: 'b.stl' }]);
  await expectText(files, /, b\.stl$/);
  await assertInOrder(files, ['g', 'x', 'b']);
  await mock(page, (list) => window.__mock.emit('alert:collision', list), [{ filename: 'אב 12' }, { filename: '34 cd' }]);
  await expectText(files, 'אב 12, 34 cd');
  await assertInOrder(files, ['א', '3'], '');

  await page.locator('.tabs button', { hasText: 'Log' }).click();
  const log = page.locator('.logbox');
  await expectText(log, /next line$/);
  await assertInOrder(log, ['g', 'x', 'o']);
  await page.context().close();
});

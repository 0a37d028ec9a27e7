// The log tab: automatic reload, paging from the newest line, export and the log folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, openSignedIn, mock, calls, expectText, expectCount, until, screenshot, release } from './harness.js';
import { linesPerPage } from '../../src/lib/paging.js';

const session = browserSession();

const lines = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => `line ${from + i}`).join('\n');

// The lines the box draws, blank ones included: the height of its text at its natural size.
async function drawnLines(box) {
  return box.evaluate((el) => {
    const saved = el.getAttribute('style');
    el.style.flex = 'none';
    el.style.alignSelf = 'flex-start';
    const s = getComputedStyle(el);
    const height = el.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom);
    if (saved === null) el.removeAttribute('style');
    else el.setAttribute('style', saved);
    return height / parseFloat(s.lineHeight);
  });
}

async function logTab(setup, options = {}) {
  const page = await openSignedIn(session.browser, session.server, setup, { clock: true, ...options });
  await page.locator('.tabs button', { hasText: 'Log' }).click();
  await page.locator('.logbox').waitFor();
  return page;
}

test('no log yet: the empty text and no pager', async () => {
  const page = await logTab();
  await expectText(page.locator('.logbox'), '(no log)');
  assert.equal(await page.locator('.pager').count(), 0);
  assert.deepEqual((await calls(page, 'read_logs'))[0].args, { maxLines: 500 });
  await page.context().close();
});

test('reloads every 3 s while shown, only then, and at once on return and on Refresh', async () => {
  const page = await logTab({ answers: { read_logs: [true, 'first'] } });
  await expectText(page.locator('.logbox'), 'first');
  const count = async () => (await calls(page, 'read_logs')).length;
  assert.equal(await count(), 1);
  await page.clock.runFor(3000);
  await until(page, () => window.__mock.callsOf('read_logs').length === 2);
  await mock(page, () => window.__mock.set('read_logs', true, 'second'));
  await page.clock.runFor(3000);
  await expectText(page.locator('.logbox'), 'second');
  await page.locator('.logactions button', { hasText: 'Refresh' }).click();
  await until(page, () => window.__mock.callsOf('read_logs').length === 4);

  await page.locator('.tabs button', { hasText: 'Queue' }).click();
  await page.clock.runFor(9000);
  assert.equal(await count(), 4);
  // the text is kept while the new load runs
  await mock(page, () => window.__mock.hold('read_logs'));
  await page.locator('.tabs button', { hasText: 'Log' }).click();
  await expectText(page.locator('.logbox'), 'second');
  assert.equal(await count(), 5);
  await release(page, 'read_logs', false, { kind: 'Io', detail: 'permission denied' });
  await expectText(page.locator('.logbox'), 'Unexpected error. (permission denied)');
  await page.context().close();
});

test('pages count back from the newest line and keep their distance from the end', async () => {
  const page = await logTab({ answers: { read_logs: [true, lines(1, 200)] } });
  const box = page.locator('.logbox');
  await expectText(box, /line 200$/);
  const h = await page.locator('.logbox-wrap').evaluate((el) => el.clientHeight);
  const per = linesPerPage(h);
  const pages = Math.ceil(200 / per);
  await expectText(page.locator('.pager span'), `Page 1 of ${pages}`);
  assert.equal((await box.textContent()).split('\n').length, per);
  assert.equal((await box.textContent()).split('\n')[0], `line ${200 - per + 1}`);
  assert.equal(await drawnLines(box), per);
  // the lines fit the box: no vertical scrolling
  assert.equal(await box.evaluate((el) => el.scrollHeight <= el.clientHeight), true);
  await screenshot(page, 'main-log');

  await page.locator('.pager button').last().click();
  await expectText(page.locator('.pager span'), `Page 2 of ${Math.ceil(200 / per)}`);
  await expectText(box, new RegExp(`^line ${200 - 2 * per + 1}\\n[^]*line ${200 - per}$`));
  // new lines arrive: page 2 shifts with them
  await mock(page, (text) => window.__mock.set('read_logs', true, text), lines(1, 210));
  await page.clock.runFor(3000);
  await expectText(box, new RegExp(`^line ${210 - 2 * per + 1}\\n[^]*line ${210 - per}$`));
  // the log shrinks below the page: back to the newest page
  await mock(page, (text) => window.__mock.set('read_logs', true, text), 'new day\n');
  await page.clock.runFor(3000);
  await expectCount(page.locator('.pager'), 0);
  assert.equal(await box.textContent(), 'new day\n');
  await page.context().close();
});

test('a text that ends in a line feed draws a blank last line on page 1', async () => {
  const page = await logTab({ answers: { read_logs: [true, 'new day\n'] } });
  const box = page.locator('.logbox');
  await expectText(box, 'new day');
  assert.equal(await box.textContent(), 'new day\n');
  assert.equal(await drawnLines(box), 2);

  // a full first page: its last line is the blank one, and the page still fits the box
  await mock(page, (text) => window.__mock.set('read_logs', true, text), lines(1, 100) + '\n');
  await page.clock.runFor(3000);
  await page.locator('.pager').waitFor();
  const per = linesPerPage(await page.locator('.logbox-wrap').evaluate((el) => el.clientHeight));
  await expectText(box, new RegExp(`^line ${100 - per + 2}\\n[^]*line 100$`));
  assert.equal(await drawnLines(box), per);
  assert.equal(await box.evaluate((el) => el.scrollHeight <= el.clientHeight), true);
  // older pages end in a line of their own
  await page.locator('.pager button').last().click();
  await expectText(box, new RegExp(`line ${100 - per + 1}$`));
  assert.equal(await drawnLines(box), per);
  await mock(page, () => window.__mock.set('read_logs', true, '\n\n'));
  await page.clock.runFor(3000);
  await expectCount(page.locator('.pager'), 0);
  assert.equal(await drawnLines(box), 3);
  await page.context().close();
});

test('twelve lines in the smallest box make three pages', async () => {
  const page = await logTab({ answers: { read_logs: [true, lines(1, 12)] } }, { height: 360 });
  const h = await page.locator('.logbox-wrap').evaluate((el) => el.clientHeight);
  assert.ok(h < 144, `box ${h} px`);
  await expectText(page.locator('.pager span'), 'Page 1 of 3');
  const box = page.locator('.logbox');
  assert.equal(await box.textContent(), lines(8, 12));
  await page.locator('.pager button').last().click();
  await expectText(box, lines(3, 7));
  await page.locator('.pager button').last().click();
  await expectText(box, lines(1, 2));
  assert.equal(await page.locator('.pager button').last().isDisabled(), true);
  await page.context().close();
});

test('export asks for a path, copies there and says where, and shows a failure in the box', async () => {
  const page = await logTab({ answers: { read_logs: [true, 'log text'] } });
  await expectText(page.locator('.logbox'), 'log text');
  const exportButton = page.locator('.logactions button', { hasText: 'Export log' });

  await mock(page, () => window.__mock.once('plugin:dialog|save', true, null));
  await exportButton.click();
  await until(page, () => window.__mock.callsOf('plugin:dialog|save').length === 1);
  await page.waitForTimeout(100);
  assert.equal((await calls(page, 'export_log')).length, 0);
  assert.deepEqual((await calls(page, 'plugin:dialog|save'))[0].args, {
    options: { defaultPath: 'mvr-fetchwell.log', filters: [{ name: 'Log', extensions: ['log', 'txt'] }] }
  });

  await mock(page, () => window.__mock.set('plugin:dialog|save', true, '/tmp/copy.log'));
  await mock(page, () => window.__mock.once('export_log', false, { kind: 'Io', detail: 'nessun file di log da esportare' }));
  await exportButton.click();
  await expectText(page.locator('.logbox'), 'Unexpected error. (nessun file di log da esportare)');
  assert.deepEqual((await calls(page, 'export_log'))[0].args, { dest: '/tmp/copy.log' });
  assert.equal(await page.locator('.log .exported').count(), 0, 'a failed export says it went nowhere');
  await page.clock.runFor(3000);
  await expectText(page.locator('.logbox'), 'log text');

  await exportButton.click();
  await until(page, () => window.__mock.callsOf('export_log').length === 2);
  // a copy that worked says where it went
  await expectText(page.locator('.log .exported'), 'Log saved to /tmp/copy.log');
  await page.locator('.logactions button', { hasText: 'Open log folder' }).click();
  await until(page, () => window.__mock.callsOf('open_logs_folder').length === 1);
  assert.deepEqual((await calls(page, 'open_logs_folder'))[0].args, {});
  await page.context().close();
});

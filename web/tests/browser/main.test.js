// The main view: header, pause switch, banners, tabs and the two tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  browserSession,
  openPage,
  openSignedIn,
  mock,
  calls,
  expectText,
  expectCount,
  until,
  screenshot,
  release,
  jobs,
  USER
} from './harness.js';
import { rowsPerPage } from '../../src/lib/paging.js';

const session = browserSession();

const header = (page, text) => page.locator('.window .actions button', { hasText: text });
const tabButton = (page, text) => page.locator('.tabs button', { hasText: text });

function partners(n) {
  return Array.from({ length: n }, (_, i) => ({
    job_output_file_id: `out-${i}`,
    job_id: `job-${i}`,
    codice: i === 0 ? null : `P${i}`,
    partner_nome: i === 0 ? null : `Partner ${i}`,
    tipo: ['foto', 'cad', 'scan'][i % 3],
    filename: `file-${i}.stl`,
    local_path: `/home/lab/Mevrano/_da-partner/P${i}/file-${i}.stl`,
    caricato_at: '2024-05-03T10:15:00+00:00',
    scaricato_at: i === 1 ? 'not a date' : '2024-05-04T08:00:00+00:00'
  }));
}

test('the pause switch flips at once, flips back on failure and follows polling:changed', async () => {
  const page = await openSignedIn(session.browser, session.server, { answers: { is_polling_paused: [true, true] } });
  const pause = page.locator('.pause');
  await expectText(pause, '▶ Resume');
  assert.equal(await pause.getAttribute('title'), 'Resume sync');
  assert.match(await pause.getAttribute('class'), /\bpaused\b/);
  await screenshot(page, 'main-paused');

  await pause.click();
  await expectText(pause, '⏸ Pause');
  assert.equal(await pause.getAttribute('title'), 'Pause sync');
  assert.deepEqual((await calls(page, 'set_polling_paused')).at(-1).args, { paused: false });

  await mock(page, () => window.__mock.hold('set_polling_paused'));
  await pause.click();
  await expectText(pause, '▶ Resume');
  await release(page, 'set_polling_paused', false, { kind: 'Io', detail: 'x' });
  await expectText(pause, '⏸ Pause');
  assert.equal(await page.locator('.window .error').count(), 0);

  await until(page, () => window.__mock.listenerCount('polling:changed') === 1);
  await mock(page, () => window.__mock.emit('polling:changed', true));
  await expectText(pause, '▶ Resume');
  await page.context().close();
});

test('a page made ahead of its show syncs only once it is shown, and once per show', async () => {
  const page = await openSignedIn(session.browser, session.server, { answers: { poll_now: [true, jobs(2)] } }, { hidden: true });
  await until(page, () => window.__mock.listenerCount('update:available') === 1);
  // what the program holds loads; the cycle waits
  assert.equal((await calls(page, 'list_partner_outputs')).length, 1);
  assert.equal((await calls(page, 'is_polling_paused')).length, 1);
  assert.equal((await calls(page, 'poll_now')).length, 0);
  await mock(page, () => window.__visibility('visible'));
  await expectCount(page.locator('tbody tr'), 2);
  // hidden again (minimised) and shown: the same show, no second cycle
  await mock(page, () => window.__visibility('hidden'));
  await mock(page, () => window.__visibility('visible'));
  assert.equal((await calls(page, 'poll_now')).length, 1);
  await page.context().close();
});

test('a page on a view that goes before its show never asks for a cycle', async () => {
  const page = await openSignedIn(session.browser, session.server, {}, { hidden: true });
  await until(page, () => window.__mock.listenerCount('update:available') === 1);
  await header(page, 'Settings').click();
  await page.locator('#root-dir').waitFor();
  await mock(page, () => window.__visibility('visible'));
  assert.equal((await calls(page, 'poll_now')).length, 0);
  await page.context().close();
});

test('a refresh refused as an expired session goes to the sign-in with the address filled in', async () => {
  const page = await openPage(session.browser, session.server, {
    answers: { restore_session: [true, USER], poll_now: [false, { kind: 'Unauthorized' }] }
  });
  await page.locator('.login').waitFor();
  assert.equal((await calls(page, 'poll_now')).length, 1);
  await expectText(page.locator('.login .error'), 'Session expired, please sign in again.');
  assert.equal(await page.locator('.login input[type=email]').inputValue(), USER.email);
  assert.equal(await page.locator('.login input[type=password]:focus').count(), 1);
  // any other failure stays in the tab error line
  await mock(page, () => window.__mock.set('poll_now', false, { kind: 'Network', detail: 'down' }));
  await mock(page, (u) => window.__mock.set('login', true, u), USER);
  await page.locator('.login input[type=password]').fill('x');
  await page.locator('.login button[type=submit]').click();
  await expectText(page.locator('.coda .error'), 'Network error. Check your connection. (down)');
  await page.context().close();
});

test('a cycle that left files unfetched says how many, why, and that the next sync fetches them', async () => {
  const page = await openSignedIn(session.browser, session.server, {}, { locale: 'de-DE' });
  await until(page, () => window.__mock.listenerCount('sync:unfetched') === 1);
  const banner = page.locator('.unfetched-banner');
  await mock(page, () =>
    window.__mock.emit('sync:unfetched', { count: 3, reason: { kind: 'Network', detail: 'connection reset' } })
  );
  await expectText(
    banner,
    '⚠ 3 Dateien wurden bei dieser Synchronisierung nicht geladen (Netzwerkfehler. Überprüfen Sie die Verbindung. (connection reset)): sie werden bei der nächsten geladen.'
  );
  await mock(page, () => window.__mock.emit('sync:unfetched', { count: 1, reason: { kind: 'Io', detail: 'x' } }));
  await expectText(banner, /^⚠ 1 Datei wurde bei dieser/);
  // a cycle that fetched everything ends it
  await mock(page, () => window.__mock.emit('sync:unfetched', { count: 0, reason: null }));
  await expectCount(banner, 0);
  await page.context().close();
});

test('the update banner installs once at a time, says why an install failed and offers it again with a new download', async () => {
  const page = await openSignedIn(session.browser, session.server);
  await until(page, () => window.__mock.listenerCount('update:available') === 1);
  await mock(page, () => window.__mock.emit('update:available', { version: '0.3.0', notes: null }));
  await expectText(page.locator('.update-banner span'), /^🎉 Update v0\.3\.0 ready\./);
  await mock(page, () => window.__mock.hold('apply_update'));
  const button = page.locator('.update-banner button');
  await button.click();
  await expectText(button, 'Updating…');
  assert.equal(await button.isDisabled(), true);
  await screenshot(page, 'main-update-banner');
  // Not installed: the banner says why in the window's language and offers nothing more.
  await release(page, 'apply_update', false, { kind: 'Update', detail: 'no_space' });
  await expectText(page.locator('.update-banner span'), /^The update was not installed: the disk is full\. Free some space/);
  assert.equal(await button.count(), 0);
  assert.equal((await calls(page, 'apply_update')).length, 1);
  // A new download is ready: the banner offers it again.
  await mock(page, () => window.__mock.emit('update:available', { version: '0.3.0', notes: null }));
  await expectText(button, 'Update and restart the app');
  // Any other failure goes in the tab's error line and the banner stays.
  await mock(page, () => window.__mock.set('apply_update', false, 'qualcosa'));
  await button.click();
  await expectText(page.locator('.coda .error'), 'qualcosa');
  await expectText(button, 'Update and restart the app');
  assert.equal(await button.isEnabled(), true);
  await page.context().close();
});

test('the conflict banner: names up to three, newest list wins, dismiss and show again', async () => {
  const page = await openSignedIn(session.browser, session.server);
  await until(page, () => window.__mock.listenerCount('alert:collision') === 1);
  const items = (n) => Array.from({ length: n }, (_, i) => ({ filename: `<i>f${i}</i>.stl`, path: `/p/f${i}` }));
  const banner = page.locator('.conflict-banner');
  await mock(page, (list) => window.__mock.emit('alert:collision', list), items(3));
  await expectText(banner.locator('.files'), '<i>f0</i>.stl, <i>f1</i>.stl, <i>f2</i>.stl');
  assert.match(await banner.locator('> span').textContent(), /^⚠ 3 files in conflict .* correct\. <i>f0/);
  assert.equal(await banner.locator('i').count(), 0);
  await screenshot(page, 'main-conflict-banner');
  await mock(page, (list) => window.__mock.emit('alert:collision', list), items(4));
  await expectText(banner.locator('> span'), /^⚠ 4 files in conflict/);
  assert.equal(await banner.locator('.files').count(), 0);
  await banner.locator('button', { hasText: 'Dismiss' }).click();
  await expectCount(banner, 0);
  await mock(page, (list) => window.__mock.emit('alert:collision', list), items(1));
  await expectText(banner.locator('.files'), '<i>f0</i>.stl');
  // the clashes that stand come as their summary: the number of all, names only for a few
  await mock(page, (list) => window.__mock.emit('alert:collision', { count: 5000, items: list, key: 'k' }), items(3));
  await expectText(banner.locator('> span'), /^⚠ 5000 files in conflict/);
  assert.equal(await banner.locator('.files').count(), 0);
  await mock(page, (list) => window.__mock.emit('alert:collision', { count: 2, items: list, key: 'k2' }), items(2));
  await expectText(banner.locator('.files'), '<i>f0</i>.stl, <i>f1</i>.stl');
  await page.context().close();
});

test('a visit to the settings drops banners and tab, and runs a new refresh', async () => {
  const page = await openSignedIn(session.browser, session.server, { answers: { poll_now: [true, jobs(3)] } });
  await until(page, () => window.__mock.listenerCount('update:available') === 1);
  await mock(page, () => window.__mock.emit('update:available', { version: '9.9.9', notes: 'n' }));
  await mock(page, () => window.__mock.emit('alert:collision', [{ filename: 'a', path: 'b' }]));
  await page.locator('.conflict-banner').waitFor();
  await tabButton(page, 'From partners').click();
  await header(page, 'Settings').click();
  await page.locator('#root-dir').waitFor();
  // events while the settings view is shown are not kept for later
  await mock(page, () => window.__mock.emit('update:available', { version: '9.9.10', notes: null }));
  await mock(page, () => window.__mock.hold('poll_now'));
  await page.locator('.window header button', { hasText: 'Back' }).click();
  await page.locator('.tabs').waitFor();
  assert.equal(await page.locator('.update-banner, .conflict-banner').count(), 0);
  assert.match(await tabButton(page, 'Queue').getAttribute('class'), /\bactive\b/);
  // the previous list shows while the new refresh runs
  await expectCount(page.locator('tbody tr'), 3);
  await expectText(page.locator('.coda .toolbar button'), 'Refreshing…');
  await release(page, 'poll_now', true, jobs(1));
  await expectCount(page.locator('tbody tr'), 1);
  assert.equal((await calls(page, 'poll_now')).length, 2);
  await page.context().close();
});

test('an answer from before a log-out does not bring the old jobs back', async () => {
  const page = await openSignedIn(session.browser, session.server, { answers: { login: [true, USER] } });
  await until(page, () => window.__mock.callsOf('poll_now').length === 1);
  await mock(page, () => window.__mock.hold('poll_now'));
  await page.locator('.coda .toolbar button').click().catch(() => {});
  await page.waitForTimeout(50);
  await mock(page, () => window.__mock.hold('poll_now'));
  await header(page, 'Log out').click();
  await page.locator('.login').waitFor();
  await page.locator('.login input[type=email]').fill('lab@example.com');
  await page.locator('.login button[type=submit]').click();
  await page.locator('.window').waitFor();
  // the refresh of the earlier session answers now, then the new session's one
  await until(page, () => window.__mock.waitingCount('poll_now') >= 1);
  const held = await mock(page, () => window.__mock.waitingCount('poll_now'));
  for (let i = 0; i < held - 1; i++) await release(page, 'poll_now', true, jobs(4), true);
  await page.waitForTimeout(100);
  await expectCount(page.locator('tbody tr'), 0);
  await release(page, 'poll_now', true, jobs(2, 100));
  await expectText(page.locator('tbody tr td.mono').first(), 'J0100');
  await expectCount(page.locator('tbody tr'), 2);
  await page.context().close();
});

test('the job table: cells, empty states, cap, rows without a code, and a list that shrinks', async () => {
  const rows = [
    { codice: '—', job_id: 'a', form_nome: '—', stato: '—', file_count: 2, updated_at: '2024-05-03T10:15:00+00:00', folder: null },
    { codice: '—', job_id: 'b', form_nome: '<b>F</b>', stato: 'in_produzione', file_count: 12, updated_at: 'u', folder: '' },
    { codice: 'AB123', job_id: 'c', form_nome: 'Corona', stato: 'nuovo', file_count: 0, updated_at: 'u', folder: '/home/lab/Mevrano/2024/05/AB123' }
  ];
  const page = await openSignedIn(session.browser, session.server, { answers: { poll_now: [true, rows] } });
  await expectCount(page.locator('tbody tr'), 3);
  const cells = await page.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent.trim())));
  assert.deepEqual(cells, [
    ['—', '—', '—', '2', '—', '2024-05-03T10:15:00+00:00'],
    ['—', '<b>F</b>', 'In production', '12', '—', 'u'],
    ['AB123', 'Corona', 'nuovo', '0', '📁 2024/05/AB123', 'u']
  ]);
  assert.equal(await page.locator('tbody b').count(), 0);
  assert.equal(await page.locator('button.folder').getAttribute('title'), 'Open the folder in File Explorer\n/home/lab/Mevrano/2024/05/AB123');
  assert.equal(await page.locator('tbody tr').first().getAttribute('title'), 'Open the job on Mevrano');
  await expectText(page.locator('.coda .count'), '3 jobs · click a row to open the MVR page');

  // a pushed list replaces it; more rows without a code must not break the keyed list
  await until(page, () => window.__mock.listenerCount('jobs:updated') === 1);
  const many = jobs(6).map((r, i) => (i % 2 ? { ...r, codice: '—' } : r));
  await mock(page, (list) => window.__mock.emit('jobs:updated', list), many);
  await expectCount(page.locator('tbody tr'), 6);
  await mock(page, (list) => window.__mock.emit('jobs:updated', list), [...many].reverse());
  await expectText(page.locator('tbody tr td:nth-child(2)').first(), 'Corona');
  assert.deepEqual(page.errors, []);
  assert.equal((await calls(page, 'list_partner_outputs')).length, 4, 'build, refresh, two pushes');

  await mock(page, (list) => window.__mock.emit('jobs:updated', list), jobs(500));
  await expectText(page.locator('.coda .count'), '500 most recent · click a row to open the MVR page');
  await mock(page, (list) => window.__mock.emit('jobs:updated', list), jobs(499));
  await expectText(page.locator('.coda .count'), '499 jobs · click a row to open the MVR page');

  // an empty list shows the header alone while a refresh runs, then the empty text
  await mock(page, () => window.__mock.emit('jobs:updated', []));
  await expectText(page.locator('.coda .empty'), 'No jobs in the sync window.');
  await mock(page, () => window.__mock.hold('poll_now'));
  await page.locator('.coda .toolbar button').click();
  await expectCount(page.locator('thead tr'), 1);
  assert.equal(await page.locator('.coda .empty').count(), 0);
  await release(page, 'poll_now', true, []);
  await expectText(page.locator('.coda .empty'), 'No jobs in the sync window.');
  await page.context().close();
});

test('rows open the job page, folder buttons the folder alone; failures go to the tab error line', async () => {
  const page = await openSignedIn(session.browser, session.server, {
    answers: {
      poll_now: [true, jobs(2)],
      open_folder: [false, { kind: 'FolderNotFound', detail: '/home/lab/Mevrano/2024/05/J0' }]
    }
  });
  await expectCount(page.locator('tbody tr'), 2);
  await page.locator('tbody tr').nth(1).locator('td').first().click();
  await page.locator('tbody tr').first().focus();
  await page.keyboard.press('Enter');
  await page.keyboard.press(' ');
  await until(page, () => window.__mock.callsOf('open_job_scheda').length === 3);
  assert.deepEqual((await calls(page, 'open_job_scheda')).map((c) => c.args), [{ jobId: 'id-1' }, { jobId: 'id-0' }, { jobId: 'id-0' }]);

  await page.locator('button.folder').first().focus();
  await page.keyboard.press('Enter');
  await expectText(page.locator('.coda .error'), 'Folder not found: it may have been moved or deleted. (/home/lab/Mevrano/2024/05/J0)');
  await page.locator('button.folder').nth(1).click();
  await until(page, () => window.__mock.callsOf('open_folder').length === 2);
  assert.deepEqual((await calls(page, 'open_folder')).map((c) => c.args), [
    { path: '/home/lab/Mevrano/2024/05/J0' },
    { path: '/home/lab/Mevrano/2024/05/J1' }
  ]);
  assert.equal((await calls(page, 'open_job_scheda')).length, 3, 'the folder buttons did not open the job page');
  await expectCount(page.locator('tbody tr'), 2);

  // the refresh failure replaces it, and the job list stays
  await mock(page, () => window.__mock.set('poll_now', false, { kind: 'NoSession' }));
  await page.locator('.coda .toolbar button').click();
  await expectText(page.locator('.coda .error'), 'No active session.');
  await expectCount(page.locator('tbody tr'), 2);
  await screenshot(page, 'main-tab-error');
  await page.context().close();
});

async function pagingAt(height) {
  const page = await openSignedIn(session.browser, session.server, { answers: { poll_now: [true, jobs(40)] } }, { height });
  await expectCount(page.locator('.pager'), 1);
  const wrap = await page.locator('.table-wrap').evaluate((el) => el.clientHeight);
  const per = rowsPerPage(wrap);
  await expectCount(page.locator('tbody tr'), per);
  const pages = Math.ceil(40 / per);
  await expectText(page.locator('.pager span'), `Page 1 of ${pages}`);
  // no page scroll bar, and every shown row fits the box
  const fit = await page.evaluate(() => {
    const box = document.querySelector('.table-wrap').getBoundingClientRect();
    const last = [...document.querySelectorAll('tbody tr')].at(-1).getBoundingClientRect();
    return {
      scrolls: document.documentElement.scrollHeight > window.innerHeight,
      fits: last.bottom <= box.bottom + 0.5,
      rowHeight: last.height
    };
  });
  assert.deepEqual(fit, { scrolls: false, fits: true, rowHeight: 34 });
  return { page, per, pages };
}

test('the job table is paged to the window height', async () => {
  const tall = await pagingAt(640);
  const short = await pagingAt(480);
  assert.ok(tall.per > short.per, `${tall.per} rows at 640 px, ${short.per} at 420 px`);
  await screenshot(short.page, 'main-jobs-480');
  await screenshot(tall.page, 'main-jobs-640');
  await short.page.context().close();

  const { page, pages } = tall;
  const prev = page.locator('.pager button').first();
  const next = page.locator('.pager button').last();
  assert.equal(await prev.getAttribute('aria-label'), 'Previous page');
  assert.equal(await next.getAttribute('aria-label'), 'Next page');
  assert.equal(await prev.isDisabled(), true);
  for (let i = 1; i < pages; i++) await next.click();
  await expectText(page.locator('.pager span'), `Page ${pages} of ${pages}`);
  assert.equal(await next.isDisabled(), true);
  await expectText(page.locator('tbody tr td.mono').last(), 'J0039');

  // a change of tab keeps the page; a list that shrinks goes back to the first page
  await tabButton(page, 'Log').click();
  await tabButton(page, 'Queue').click();
  await expectText(page.locator('.pager span'), `Page ${pages} of ${pages}`);
  await until(page, () => window.__mock.listenerCount('jobs:updated') === 1);
  await mock(page, (list) => window.__mock.emit('jobs:updated', list), jobs(12));
  await expectText(page.locator('.pager span'), 'Page 1 of 2');
  await expectText(page.locator('tbody tr td.mono').first(), 'J0000');

  // a taller window holds more rows per page
  await page.setViewportSize({ width: 960, height: 900 });
  await expectCount(page.locator('.pager'), 0);
  await expectCount(page.locator('tbody tr'), 12);
  await page.context().close();
});

// What the job table shows against its box: the rows of a page for its height, all inside it,
// and whether the view itself must scroll to show the pager.
async function fitOf(page) {
  return page.evaluate(() => {
    const wrap = document.querySelector('.table-wrap');
    const box = wrap.getBoundingClientRect();
    const last = [...document.querySelectorAll('tbody tr')].at(-1).getBoundingClientRect();
    const view = document.querySelector('.window');
    return {
      height: wrap.clientHeight,
      rows: document.querySelectorAll('tbody tr').length,
      inside: last.bottom <= box.bottom + 0.5,
      scrolls: view.scrollHeight > view.clientHeight
    };
  });
}

// Waits until the table shows the page its box holds now; answers that fit.
async function settledFit(page) {
  await until(page, () => {
    const wrap = document.querySelector('.table-wrap');
    const rows = document.querySelectorAll('tbody tr').length;
    return rows === Math.max(5, Math.floor((wrap.clientHeight - 34) / 34));
  });
  const fit = await fitOf(page);
  assert.equal(fit.rows, rowsPerPage(fit.height));
  assert.equal(fit.inside, true, 'every row of the page inside the box');
  return fit;
}

test('the rows per page follow the box both ways: banners, a resize, a font', async () => {
  const page = await openSignedIn(session.browser, session.server, { answers: { poll_now: [true, jobs(40)] } });
  await expectCount(page.locator('.pager'), 1);
  const bare = await settledFit(page);
  assert.equal(bare.scrolls, false);

  // banners that come after the first measurement take their room from the page
  await until(page, () => window.__mock.listenerCount('alert:collision') === 1);
  await mock(page, () => window.__mock.emit('update:available', { version: '0.3.0', notes: null }));
  await mock(page, () => window.__mock.emit('alert:collision', [{ filename: 'a.stl', path: '/p/a.stl' }]));
  await page.locator('.conflict-banner').waitFor();
  await until(page, (n) => document.querySelectorAll('tbody tr').length < n, bare.rows);
  const banners = await settledFit(page);
  assert.equal(banners.scrolls, false, `the pager in view with both banners (${banners.rows} rows)`);
  await screenshot(page, 'main-jobs-banners-960');
  await page.locator('.conflict-banner button').click();
  await until(page, (n) => document.querySelectorAll('tbody tr').length > n, banners.rows);
  assert.equal((await settledFit(page)).scrolls, false);

  // a window made smaller and larger again
  await page.setViewportSize({ width: 1270, height: 740 });
  const large = await settledFit(page);
  await page.setViewportSize({ width: 720, height: 480 });
  await until(page, (n) => document.querySelectorAll('tbody tr').length < n, large.rows);
  const small = await settledFit(page);
  await page.setViewportSize({ width: 1270, height: 740 });
  await until(page, (n) => document.querySelectorAll('tbody tr').length > n, small.rows);
  assert.equal((await settledFit(page)).rows, large.rows);

  // a larger font makes the header and the bars taller, and the box lower
  await page.evaluate(() => (document.documentElement.style.fontSize = '24px'));
  await until(page, (n) => document.querySelectorAll('tbody tr').length < n, large.rows);
  assert.equal((await settledFit(page)).scrolls, false);
  await page.evaluate(() => (document.documentElement.style.fontSize = ''));
  await until(page, (n) => document.querySelectorAll('tbody tr').length === n, large.rows);
  await page.context().close();
});

test('the partner table: cells, tooltips, folder of the file, empty text', async () => {
  const page = await openSignedIn(session.browser, session.server, {
    answers: { list_partner_outputs: [true, partners(3)], open_folder: [false, { kind: 'FolderNotFound', detail: 'gone' }] }
  });
  await tabButton(page, 'From partners').click();
  await expectCount(page.locator('tbody tr'), 3);
  await expectText(page.locator('.coda .count'), '3 files received from partners');
  const rows = await page.locator('tbody tr').evaluateAll((trs) =>
    trs.map((tr) => ({ title: tr.title, cells: [...tr.cells].map((td) => [td.textContent.trim(), td.getAttribute('title')]) }))
  );
  const local = (t) => new Date(t).toLocaleString('en-US');
  assert.equal(rows[0].title, 'Open the job page in the browser');
  assert.deepEqual(rows[0].cells.slice(0, 5), [
    ['—', null],
    ['—', null],
    ['Photo', null],
    ['file-0.stl', 'file-0.stl'],
    ['📁 _da-partner/P0', null]
  ]);
  assert.deepEqual(rows[1].cells.slice(0, 3).map((c) => c[0]), ['Partner 1', 'P1', 'CAD']);
  assert.equal(rows[1].cells[0][1], 'Partner 1');
  assert.equal(rows[2].cells[2][0], 'scan');
  assert.equal(rows[1].cells[5][0], 'not a date');
  assert.equal(rows[0].cells[5][0], local('2024-05-04T08:00:00+00:00'));
  assert.equal(rows[0].cells[5][1], `Uploaded by partner: ${local('2024-05-03T10:15:00+00:00')}`);
  assert.equal(
    await page.locator('button.folder').first().getAttribute('title'),
    'Open the folder in File Explorer\n/home/lab/Mevrano/_da-partner/P0'
  );
  await screenshot(page, 'main-partners');
  await page.locator('button.folder').first().click();
  await expectText(page.locator('.coda .error'), 'Folder not found: it may have been moved or deleted. (gone)');
  assert.deepEqual((await calls(page, 'open_folder'))[0].args, { path: '/home/lab/Mevrano/_da-partner/P0/file-0.stl' });
  await page.locator('tbody tr').nth(2).locator('td').first().click();
  await until(page, () => window.__mock.callsOf('open_job_scheda').length === 1);
  assert.deepEqual((await calls(page, 'open_job_scheda'))[0].args, { jobId: 'job-2' });
  // the error line is shared with the job tab and stays on a change of tab
  await tabButton(page, 'Queue').click();
  await expectText(page.locator('.coda .error'), 'Folder not found: it may have been moved or deleted. (gone)');

  await mock(page, () => window.__mock.set('list_partner_outputs', true, []));
  await until(page, () => window.__mock.listenerCount('jobs:updated') === 1);
  await mock(page, () => window.__mock.emit('jobs:updated', []));
  await tabButton(page, 'From partners').click();
  await expectText(page.locator('.coda .empty'), /^No files received from partner labs\./);
  await page.context().close();
});

test('a failed partner reload shows in the tab error line and keeps the rows', async () => {
  const page = await openSignedIn(session.browser, session.server, { answers: { list_partner_outputs: [true, partners(2)] } });
  await tabButton(page, 'From partners').click();
  await expectCount(page.locator('tbody tr'), 2);
  await mock(page, () => window.__mock.set('list_partner_outputs', false, { kind: 'Db', detail: 'database is locked' }));
  await until(page, () => window.__mock.listenerCount('jobs:updated') === 1);
  await mock(page, () => window.__mock.emit('jobs:updated', []));
  await expectText(page.locator('.coda .error'), 'Unexpected error. (database is locked)');
  await expectCount(page.locator('tbody tr'), 2);
  await page.context().close();
});

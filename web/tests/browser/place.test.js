// The user's place: the page hands it to the shell as it changes, and a new page (the window
// shown again after a hide) comes back where the user was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, openPage, openSignedIn, mock, calls, jobs, until, release, USER } from './harness.js';

const session = browserSession();

const lastPlace = async (page) => {
  const sent = (await calls(page, 'plugin:event|emit')).filter((c) => c.args.event === 'page:place');
  return sent.at(-1)?.args.payload;
};

test('the page hands over its place as it changes, the typed e-mail but never the password', async () => {
  const page = await openPage(session.browser, session.server);
  await page.locator('.login').waitFor();
  await page.locator('input[type=email]').fill('lab@example.com');
  await page.locator('input[type=password]').fill('secret');
  await until(page, () => true);
  const place = await lastPlace(page);
  assert.equal(place.view, 'login');
  assert.equal(place.email, 'lab@example.com');
  assert.ok(!JSON.stringify(place).includes('secret'));
  await page.context().close();

  const main = await openSignedIn(session.browser, session.server, { answers: { poll_now: [true, jobs(40)] } });
  await main.locator('#tab-log').click();
  await until(main, () => true);
  assert.equal((await lastPlace(main)).tab, 'log');
  // A dismissed clash banner names its files' paths.
  await mock(main, () => window.__mock.emit('alert:collision', [{ filename: 'a.stl', path: '/r/a.stl' }]));
  await main.locator('.conflict-banner button').click();
  assert.deepEqual((await lastPlace(main)).dismissed, ['/r/a.stl']);
  // The summary of many clashes that stand: its key.
  await mock(main, () =>
    window.__mock.emit('alert:collision', { count: 5000, items: [{ filename: 'a.stl', path: '/r/a.stl' }], key: 'k5000' })
  );
  await main.locator('.conflict-banner button').click();
  assert.deepEqual((await lastPlace(main)).dismissed, ['k5000']);
  // Another clash at the same path (the shell tells it apart by its key): the banner again, and
  // its dismissal hands back the new key.
  await mock(main, () =>
    window.__mock.emit('alert:collision', { count: 1, items: [{ filename: 'a.stl', path: '/r/a.stl' }], key: 'k1b' })
  );
  await main.locator('.conflict-banner button').click();
  assert.deepEqual((await lastPlace(main)).dismissed, ['k1b', '/r/a.stl']);
  await main.context().close();
});

// A new page gets its place back from the shell before the session's answer ends the splash.
async function openWithPlace(place, setup = {}) {
  const page = await openPage(session.browser, session.server, { ...setup, hold: ['restore_session'] });
  await until(page, () => window.__mock.listenerCount('page:place') > 0);
  await mock(page, (p) => window.__mock.emit('page:place', p), place);
  await release(page, 'restore_session', true, USER);
  return page;
}

test('a new page comes back on the tab and the table page the user had', async () => {
  const page = await openWithPlace(
    { view: 'main', tab: 'coda', pages: { coda: 2, partner: 0, log: 0 } },
    { answers: { poll_now: [true, jobs(40)] } }
  );
  await page.locator('.pager').waitFor();
  await until(page, () => /^Page 3 /.test(document.querySelector('.pager span')?.textContent ?? ''));
  await page.context().close();

  const log = await openWithPlace({ view: 'main', tab: 'log', pages: { coda: 0, partner: 0, log: 0 } });
  await log.locator('.logbox').waitFor();
  assert.equal(await log.locator('#tab-log').getAttribute('aria-selected'), 'true');
  await log.context().close();
});

test('a new page opens the settings again with their unsaved values', async () => {
  const page = await openWithPlace({
    view: 'settings',
    settings: { root_dir: '/elsewhere', locale: 'de', sync_window_days: 90 }
  });
  const select = (label) => page.locator('label.field', { hasText: label }).locator('select');
  await page.locator('.savebar').waitFor();
  await until(page, () => document.querySelector('input[type=text]')?.value === '/elsewhere');
  assert.equal(await select('Language').inputValue(), 'de');
  // Nothing was saved: the values are the form's alone.
  assert.equal((await calls(page, 'set_config')).length, 0);
  await page.context().close();
});

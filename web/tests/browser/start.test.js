// Start-up of the page: splash, silent restore, language, and the page-wide tray events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, openPage, openSignedIn, mock, calls, expectText, expectCount, until, screenshot, release, USER } from './harness.js';

const session = browserSession();

test('the splash shows until the restore settles; nothing to restore leads to the sign-in view', async () => {
  const page = await openPage(session.browser, session.server, { hold: ['restore_session'] });
  await expectText(page.locator('main.splash p'), 'Starting…');
  await screenshot(page, 'splash');
  assert.equal(await page.locator('.login').count(), 0);
  await release(page, 'restore_session', true, null);
  await page.locator('.login').waitFor();
  assert.equal(await page.locator('.splash').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a failed restore also ends on the sign-in view, without a message', async () => {
  const page = await openPage(session.browser, session.server, { answers: { restore_session: [false, { kind: 'Network', detail: 'down' }] } });
  await page.locator('.login').waitFor();
  assert.equal(await page.locator('.login .error').count(), 0);
  await page.context().close();
});

test('a restored user goes straight to the main view', async () => {
  const page = await openSignedIn(session.browser, session.server);
  await expectText(page.locator('.window header h1'), 'Mevrano Fetchwell');
  assert.equal((await calls(page, 'poll_now')).length, 1);
  await page.context().close();
});

test('the language follows the stored choice, else the web view language', async () => {
  const cases = [
    [{ get_config: [true, { root_dir: '', locale: 'fr' }] }, 'en-US', 'Se connecter'],
    [{ get_config: [true, { root_dir: '', locale: 'IT' }] }, 'de-AT', 'Anmelden'],
    [{ get_config: [false, { kind: 'Io', detail: 'x' }] }, 'es-ES', 'Acceder'],
    [{ get_config: [false, 'nope'] }, 'qaa-BR', 'Sign in']
  ];
  for (const [answers, locale, submit] of cases) {
    const page = await openPage(session.browser, session.server, { answers }, { locale });
    await expectText(page.locator('.login button[type=submit]'), submit);
    await page.context().close();
  }
});

test('the language can change while the splash still shows, and the splash can end before it', async () => {
  const page = await openPage(session.browser, session.server, { hold: ['restore_session', 'get_config'] });
  await release(page, 'get_config', true, { root_dir: '', locale: 'de' });
  await expectText(page.locator('main.splash p'), 'Starten…');
  await page.context().close();

  const late = await openPage(session.browser, session.server, { hold: ['get_config'] });
  await expectText(late.locator('.login .subtitle'), 'Sign in with your lab credentials');
  await release(late, 'get_config', true, { root_dir: '', locale: 'it' });
  await expectText(late.locator('.login .subtitle'), 'Accedi con le credenziali del tuo laboratorio');
  await expectText(late.locator('.login h1'), 'Mevrano Fetchwell');
  await late.context().close();
});

test('session:restored sets the user once: during the splash, and never over a signed-in user', async () => {
  const page = await openPage(session.browser, session.server, { hold: ['restore_session'] });
  await until(page, () => window.__mock.listenerCount('session:restored') === 1);
  await mock(page, (u) => window.__mock.emit('session:restored', u), USER);
  await release(page, 'restore_session', true, null);
  await page.locator('.window').waitFor();
  // a second restore with another user changes nothing
  await page.locator('.window .actions button', { hasText: 'Settings' }).click();
  await expectText(page.locator('.account span'), USER.email);
  await mock(page, () => window.__mock.emit('session:restored', { email: 'other@example.com', nome: null, tenant_id: null, tenant_slug: null }));
  await page.waitForTimeout(100);
  await expectText(page.locator('.account span'), USER.email);
  await page.context().close();
});

test('tray:open-settings only with a user, and it keeps an open settings form', async () => {
  const page = await openPage(session.browser, session.server);
  await page.locator('.login').waitFor();
  await until(page, () => window.__mock.listenerCount('tray:open-settings') === 1);
  await mock(page, () => window.__mock.emit('tray:open-settings'));
  await page.waitForTimeout(100);
  assert.equal(await page.locator('.login').count(), 1);
  await page.context().close();

  const main = await openSignedIn(session.browser, session.server);
  await until(main, () => window.__mock.listenerCount('tray:open-settings') === 1);
  await mock(main, () => window.__mock.emit('tray:open-settings'));
  const folder = main.locator('#root-dir');
  await folder.waitFor();
  await expectText(main.locator('.appver'), 'Current version: 0.2.9');
  await until(main, () => document.querySelector('#root-dir').value === '/home/lab/Mevrano');
  await folder.fill('/typed/by/user');
  await mock(main, () => window.__mock.emit('tray:open-settings'));
  await main.waitForTimeout(100);
  assert.equal(await folder.inputValue(), '/typed/by/user');
  assert.equal((await calls(main, 'get_config')).length, 3, 'start, main view, one settings showing');
  await main.context().close();
});

test('tray:logout from the settings view signs out locally without calling logout', async () => {
  const page = await openSignedIn(session.browser, session.server, { answers: { poll_now: [true, [{ codice: 'A1', job_id: '1', form_nome: 'F', stato: 'pronto', file_count: 1, updated_at: 'x', folder: null }]] } });
  await expectCount(page.locator('tbody tr'), 1);
  await page.locator('.window .actions button', { hasText: 'Settings' }).click();
  await page.locator('#root-dir').waitFor();
  await mock(page, () => window.__mock.emit('tray:logout'));
  await page.locator('.login').waitFor();
  assert.equal((await calls(page, 'logout')).length, 0);
  // the next sign-in shows an empty list until its first refresh answers
  await mock(page, () => window.__mock.hold('poll_now'));
  await mock(page, (u) => window.__mock.set('login', true, u), USER);
  await page.locator('.login input[type=email]').fill('lab@example.com');
  await page.locator('.login button[type=submit]').click();
  await page.locator('.window').waitFor();
  await expectText(page.locator('.coda .count'), '0 jobs · click a row to open the MVR page');
  assert.equal(await page.locator('tbody tr').count(), 0);
  await page.context().close();
});

test('leaving a view removes its subscriptions, also those confirmed only later', async () => {
  const page = await openSignedIn(session.browser, session.server);
  const mainEvents = ['jobs:updated', 'polling:changed', 'alert:collision', 'update:available'];
  await until(page, (names) => names.every((n) => window.__mock.listenerCount(n) === 1), mainEvents);
  for (let i = 0; i < 2; i++) {
    await page.locator('.window .actions button', { hasText: 'Settings' }).click();
    await page.locator('#root-dir').waitFor();
    await until(page, () => window.__mock.listenerCount('mirror:progress') === 1);
    await page.locator('.window header button', { hasText: 'Back' }).click();
    await page.locator('.tabs').waitFor();
  }
  await until(page, (names) => names.every((n) => window.__mock.listenerCount(n) === 1), mainEvents);
  assert.equal(await mock(page, () => window.__mock.listenerCount('mirror:progress')), 0);
  assert.equal((await calls(page, 'poll_now')).length, 3);

  // the settings view goes before the shell confirmed its subscriptions
  await mock(page, () => window.__mock.hold('plugin:event|listen'));
  await page.locator('.window .actions button', { hasText: 'Settings' }).click();
  await page.locator('#root-dir').waitFor();
  await page.locator('.window header button', { hasText: 'Back' }).click();
  await page.locator('.tabs').waitFor();
  await until(page, () => window.__mock.waitingCount('plugin:event|listen') >= 7);
  for (let i = 0; i < 7; i++) await mock(page, () => window.__mock.release('plugin:event|listen', true, null, true));
  await mock(page, () => window.__mock.release('plugin:event|listen'));
  await until(page, () => window.__mock.listenerCount('mirror:progress') === 0 && window.__mock.listenerCount('jobs:updated') === 1);
  await page.context().close();
});

test('the page icon and the two logos', async () => {
  const page = await openPage(session.browser, session.server);
  await page.locator('.login').waitFor();
  const shell = await page.evaluate(() => fetch('/index.html').then((r) => r.text()));
  assert.match(shell, /<link rel="icon" href="\/favicon\.png" \/>/);
  assert.match(shell, /<html lang="en">/);
  const icon = await page.evaluate(async () => {
    const img = new Image();
    img.src = '/favicon.png';
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    const alpha = (x, y) => g.getImageData(x, y, 1, 1).data[3];
    return { w: img.naturalWidth, h: img.naturalHeight, corner: alpha(0, 0), far: alpha(127, 127), centre: alpha(64, 64) };
  });
  assert.deepEqual(icon, { w: 128, h: 128, corner: 0, far: 0, centre: 255 });
  const login = page.locator('.login img.logo');
  assert.deepEqual(
    [await login.getAttribute('src'), await login.getAttribute('alt'), ...Object.values(await login.boundingBox()).slice(2)],
    ['/logo.svg', 'Mevrano Fetchwell', 72, 72]
  );
  await page.context().close();

  const main = await openSignedIn(session.browser, session.server);
  const small = main.locator('.brand img');
  assert.deepEqual(
    [await small.getAttribute('src'), await small.getAttribute('alt'), ...Object.values(await small.boundingBox()).slice(2)],
    ['/logo.svg', '', 28, 28]
  );
  await main.context().close();
});

test('the page also starts from the root path', async () => {
  const context = await session.browser.newContext();
  const page = await context.newPage();
  await page.addInitScript({ content: 'window.__MVR__ = undefined;' });
  await page.goto(`${session.server.url}/`);
  // without a bridge every call fails: the splash still ends on the sign-in view
  await page.locator('.login').waitFor();
  await context.close();
});

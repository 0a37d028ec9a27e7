// The settings view: form, save, language switch, history download, updates, account.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, openSignedIn, mock, calls, expectText, expectCount, until, screenshot, release, USER, DEFAULT_CONFIG } from './harness.js';
import { NATIVE_SETTINGS } from '../../src/lib/settings.js';

const session = browserSession();

// The default record with a value of the user's in every key the form shows.
const STORED = {
  ...DEFAULT_CONFIG,
  root_dir: '/home/lab/Archive',
  poll_interval_min: 12,
  download_kinds: ['stl', 'pdf', 'unknown'],
  notifications: false,
  sync_window_days: 60,
  autostart: false,
  retention_months: 6,
  locale: 'en',
  tray_hint_shown: true
};
// What a save sends: the record without the keys the native side decides, in the record's order.
const sentBack = (config) => Object.fromEntries(Object.entries(config).filter(([key]) => !NATIVE_SETTINGS.includes(key)));

async function settings(config = STORED, setup = {}, options = {}) {
  const answers = { ...(setup.answers || {}) };
  const page = await openSignedIn(session.browser, session.server, { ...setup, answers }, options);
  await mock(page, (c) => window.__mock.set('get_config', true, c), config);
  await page.locator('.window .actions button').nth(1).click();
  await page.locator('#root-dir').waitFor();
  await until(page, (root) => document.querySelector('#root-dir').value === root, config.root_dir ?? '');
  return page;
}

const saveButton = (page) => page.locator('.savebar button');
const lastSaved = async (page) => (await calls(page, 'set_config')).at(-1).args;
const select = (page, label) => page.locator('label.field', { hasText: label }).locator('select');

test('the form shows the stored settings and saves back every key but those the native side decides', async () => {
  const page = await settings();
  assert.equal(await select(page, 'Language').inputValue(), 'en');
  await expectText(page.locator('label.field', { hasText: 'Polling interval' }), /^Polling interval: 12 min/);
  const kinds = await page.locator('.checks input').evaluateAll((els) => els.map((e) => e.checked));
  assert.deepEqual(kinds, [true, false, false, true, false, false]);
  await expectText(page.locator('.checks'), 'STLOBJPLYPDFImagesOther files (constructionInfo, etc.)');
  await expectText(page.locator('.account span'), USER.email);
  await expectText(page.locator('.appver'), 'Current version: 0.2.9');
  await screenshot(page, 'settings');

  await saveButton(page).click();
  await expectText(page.locator('.savebar .ok'), '✓ Saved');
  const sent = await lastSaved(page);
  assert.deepEqual(Object.keys(sent.config), Object.keys(sentBack(STORED)));
  assert.deepEqual(sent.config, { ...sentBack(STORED), download_kinds: ['stl', 'pdf'] });

  // edits: numbers stay numbers, and an empty kind list is sent as it is
  for (const box of await page.locator('.checks input').all()) await box.uncheck();
  await page.locator('input[type=range]').fill('33');
  await expectText(page.locator('.savebar .ok'), '✓ Saved');
  await select(page, 'Sync window').selectOption({ label: 'Last 90 days' });
  assert.equal(await page.locator('.savebar .ok').count(), 0);
  await select(page, 'Keep jobs on this PC').selectOption({ label: 'Keep everything' });
  await page.locator('#root-dir').fill('');
  await page.locator('label.field.inline', { hasText: 'Desktop notifications' }).locator('input').check();
  await saveButton(page).click();
  await expectText(page.locator('.savebar .ok'), '✓ Saved');
  assert.deepEqual((await lastSaved(page)).config, {
    ...sentBack(STORED),
    root_dir: '',
    poll_interval_min: 33,
    download_kinds: [],
    notifications: true,
    sync_window_days: 90,
    retention_months: 0
  });
  await page.context().close();
});

test('a setting the form does not know is sent back as get_config gave it', async () => {
  const page = await settings({ ...STORED, quiet_hours: { from: '22:00', to: '07:00' } });
  await page.locator('input[type=range]').fill('20');
  await saveButton(page).click();
  await expectText(page.locator('.savebar .ok'), '✓ Saved');
  const { config } = await lastSaved(page);
  assert.deepEqual(config.quiet_hours, { from: '22:00', to: '07:00' });
  assert.equal(config.poll_interval_min, 20);
  // the keys the native side decides are still never sent
  assert.deepEqual(NATIVE_SETTINGS.filter((key) => key in config), []);
  await page.context().close();
});

test('stored values outside the choices are shown as such and sent back unchanged', async () => {
  const page = await settings({ ...STORED, poll_interval_min: 90, sync_window_days: 7, retention_months: 5, locale: 'qaa' });
  assert.equal(await select(page, 'Language').inputValue(), '');
  await expectText(page.locator('label.field', { hasText: 'Polling interval' }), /^Polling interval: 90 min/);
  assert.equal(await page.locator('input[type=range]').inputValue(), '60');
  assert.equal(await select(page, 'Sync window').evaluate((s) => s.selectedIndex), -1);
  assert.equal(await select(page, 'Keep jobs on this PC').evaluate((s) => s.selectedIndex), -1);
  await saveButton(page).click();
  await expectText(page.locator('.savebar .ok'), '✓ Saved');
  const { config } = await lastSaved(page);
  assert.deepEqual([config.poll_interval_min, config.sync_window_days, config.retention_months, config.locale], [90, 7, 5, null]);
  await page.context().close();
});

test('a saved language switches the whole page at once; a failed save leaves it', async () => {
  const page = await settings(STORED, { answers: { get_config: [true, STORED] } }, { locale: 'de-AT' });
  await page.locator('#root-dir').fill('/kept/text');
  await select(page, 'Language').selectOption('fr');
  // choosing alone changes nothing
  await expectText(page.locator('.window header h1'), 'Settings');

  await mock(page, () => window.__mock.once('set_config', false, { kind: 'Io', detail: 'read-only file system' }));
  await saveButton(page).click();
  await expectText(page.locator('.savebar .error'), 'Unexpected error. (read-only file system)');
  await expectText(page.locator('.window header h1'), 'Settings');
  assert.equal(await page.locator('.savebar .ok').count(), 0);

  await saveButton(page).click();
  await expectText(page.locator('.window header h1'), 'Paramètres');
  await expectText(page.locator('.savebar .ok'), '✓ Enregistré');
  assert.equal(await page.locator('.savebar .error').count(), 0);
  assert.equal(await page.locator('#root-dir').inputValue(), '/kept/text');
  assert.equal(await select(page, 'Langue').inputValue(), 'fr');
  await expectText(page.locator('.savebar button'), 'Enregistrer les paramètres');
  await screenshot(page, 'settings-fr');

  // the automatic choice follows the web view's language
  await select(page, 'Langue').selectOption('');
  await saveButton(page).click();
  await expectText(page.locator('.window header h1'), 'Einstellungen');
  assert.equal((await lastSaved(page)).config.locale, null);
  await page.locator('.window header button').click();
  await expectText(page.locator('.tabs button').first(), 'Warteschlange');
  await page.context().close();
});

test('a refused root folder shows its reason in the page language, and nothing is marked saved', async () => {
  const page = await settings({ ...STORED, locale: 'de' }, {}, { locale: 'de-DE' });
  for (const [why, text] of [
    ['file', 'Der Zielordner ist eine Datei, kein Ordner: /home/lab/x'],
    ['create', 'Der Zielordner kann nicht angelegt werden: /home/lab/x'],
    ['write', 'In den Zielordner kann nicht geschrieben werden: /home/lab/x']
  ]) {
    await mock(page, (w) => window.__mock.once('set_config', false, { kind: 'Io', detail: `root_dir ${w}: /home/lab/x` }), why);
    await saveButton(page).click();
    await expectText(page.locator('.savebar .error'), text);
    assert.equal(await page.locator('.savebar .ok').count(), 0);
  }
  await page.context().close();
});

test('one save at a time, and browse replaces the folder only with a chosen one', async () => {
  const page = await settings();
  await mock(page, () => window.__mock.hold('set_config'));
  await saveButton(page).click();
  await expectText(saveButton(page), 'Saving…');
  assert.equal(await saveButton(page).isDisabled(), true);
  await release(page, 'set_config', true, null);
  await expectText(page.locator('.savebar .ok'), '✓ Saved');
  assert.equal((await calls(page, 'set_config')).length, 1);

  const browse = page.locator('.row button', { hasText: 'Browse…' });
  await mock(page, () => window.__mock.once('plugin:dialog|open', true, null));
  await browse.click();
  await until(page, () => window.__mock.callsOf('plugin:dialog|open').length === 1);
  assert.deepEqual((await calls(page, 'plugin:dialog|open'))[0].args, { options: { directory: true, defaultPath: '/home/lab/Archive' } });
  assert.equal(await page.locator('#root-dir').inputValue(), '/home/lab/Archive');
  await expectText(page.locator('.savebar .ok'), '✓ Saved');

  await page.locator('#root-dir').fill('');
  await mock(page, () => window.__mock.once('plugin:dialog|open', true, '/mnt/chosen'));
  await browse.click();
  await until(page, () => document.querySelector('#root-dir').value === '/mnt/chosen');
  assert.deepEqual((await calls(page, 'plugin:dialog|open'))[1].args, { options: { directory: true } });
  await page.context().close();
});

test('the full-history download: confirmation, progress, done and error', async () => {
  const page = await settings();
  const button = page.locator('fieldset', { hasText: 'Full history' }).locator('button');
  const message = page.locator('fieldset', { hasText: 'Full history' }).locator('p.history');

  await mock(page, () => window.__mock.once('plugin:dialog|message', true, 'Cancel'));
  await button.click();
  await until(page, () => window.__mock.callsOf('plugin:dialog|message').length === 1);
  await page.waitForTimeout(100);
  assert.equal((await calls(page, 'download_all_history')).length, 0);
  assert.deepEqual((await calls(page, 'plugin:dialog|message'))[0].args, {
    message:
      'It may take a long time and disk space (potentially thousands of files). The download continues in the background: you can close the window.',
    title: 'Download the full history?',
    kind: 'warning',
    buttons: 'OkCancel'
  });

  await button.click();
  await expectText(message, 'Starting…');
  await expectText(button, 'Downloading…');
  assert.equal(await button.isDisabled(), true);
  await until(page, () => window.__mock.listenerCount('mirror:progress') === 1);
  await mock(page, () => window.__mock.emit('mirror:progress', { processed: 120, downloaded: 7 }));
  await expectText(message, 'Processed 120 files, downloaded 7…');
  await screenshot(page, 'settings-history');
  await mock(page, () => window.__mock.emit('mirror:history-done'));
  await expectText(message, 'Done: 7 files downloaded out of 120.');
  assert.equal(await button.isEnabled(), true);

  await button.click();
  await expectText(message, 'Starting…');
  await mock(page, () => window.__mock.emit('mirror:history-error', 'errore di rete: <script>x</script>'));
  await expectText(message, 'Error: errore di rete: <script>x</script>');
  assert.equal(await button.isEnabled(), true);

  await mock(page, () => window.__mock.once('download_all_history', false, { kind: 'NoSession' }));
  await button.click();
  await expectText(message, 'No active session.');
  assert.equal(await button.isEnabled(), true);

  // a later showing knows nothing of an earlier download, but hears its events
  await page.locator('.window header button').click();
  await page.locator('.window .actions button', { hasText: 'Settings' }).click();
  await page.locator('#root-dir').waitFor();
  await until(page, () => window.__mock.listenerCount('mirror:history-done') === 1);
  await mock(page, () => window.__mock.emit('mirror:history-done'));
  await expectText(message, 'Done: 0 files downloaded out of 0.');
  await page.context().close();
});

test('update check and install', async () => {
  const page = await settings();
  const section = page.locator('fieldset', { hasText: 'Updates' });
  const check = section.locator('button', { hasText: /Check|Checking/ });
  const note = section.locator('p.update');

  await mock(page, () => window.__mock.hold('check_update'));
  await check.click();
  await expectText(check, 'Checking…');
  assert.equal(await check.isDisabled(), true);
  await release(page, 'check_update', true, '0.3.0');
  await expectText(note, 'Update 0.3.0 available.');
  const apply = section.locator('button.primary');
  await expectText(apply, 'Update and restart the app');

  await mock(page, () => window.__mock.set('apply_update', false, 'nessun aggiornamento pronto da installare'));
  await apply.click();
  await expectText(note, 'nessun aggiornamento pronto da installare');
  await apply.click();
  await until(page, () => window.__mock.callsOf('apply_update').length === 2);

  await mock(page, () => window.__mock.once('check_update', false, { kind: 'Network', detail: 'offline' }));
  await check.click();
  await expectText(note, 'Network error. Check your connection. (offline)');
  await expectCount(apply, 1);
  await check.click();
  await expectText(note, 'No update available.');
  await expectCount(apply, 0);
  await page.context().close();
});

test('log-out from the settings clears the user even when logout fails', async () => {
  const page = await settings(STORED, { answers: { logout: [false, { kind: 'Keychain', detail: 'x' }] } });
  await page.locator('.account button').click();
  await page.locator('.login').waitFor();
  assert.equal((await calls(page, 'logout')).length, 1);
  await page.context().close();
});

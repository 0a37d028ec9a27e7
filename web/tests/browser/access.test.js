// The views for keyboard and screen-reader users: the audit of every view (the log box that
// scrolls sideways must take the focus), the tab bar, what is read out when it appears, and
// where the focus stays.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { browserSession, openPage, openSignedIn, mock, expectText, until, release, jobs } from './harness.js';

const session = browserSession();
const axePath = createRequire(import.meta.url).resolve('axe-core');

// The colours that stay as they are: the update button's and the settings hints'.
const KEPT_COLOURS = ['.primary-sm', '.hint', '.appver'];
// A table row is a button that holds its folder button, as the rows are meant to be.
const KEPT_RULES = { 'nested-interactive': { enabled: false } };

async function audit(page, view) {
  await page.addScriptTag({ path: axePath });
  const result = await page.evaluate(
    ([colours, rules]) =>
      window.axe.run(
        { exclude: colours.map((s) => [s]) },
        { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] }, rules }
      ),
    [KEPT_COLOURS, KEPT_RULES]
  );
  const found = result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  assert.deepEqual(found, [], view);
}

const focused = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? null);

test('no view breaks a rule of the accessibility audit', async () => {
  const page = await openPage(session.browser, session.server, {}, { width: 720, height: 480 });
  await page.locator('form').waitFor();
  await page.locator('input[type=email]').fill('lab@example.com');
  await audit(page, 'sign-in');
  await page.context().close();

  const main = await openSignedIn(
    session.browser,
    session.server,
    { answers: { poll_now: [true, jobs(30)], read_logs: [true, `${'a long log line '.repeat(20)}\nsecond`] } },
    { width: 720, height: 480 }
  );
  await until(main, () => window.__mock.listenerCount('alert:collision') === 1);
  await mock(main, () => {
    window.__mock.emit('update:available', { version: '0.3.0', notes: null });
    window.__mock.emit('alert:collision', [{ filename: 'a.stl' }]);
  });
  await main.locator('tbody tr').first().waitFor();
  await audit(main, 'queue');
  await main.locator('#tab-log').click();
  await expectText(main.locator('.logbox'), /^a long log line/);
  await audit(main, 'log');
  await main.locator('.window .actions button').nth(1).click();
  await main.locator('#root-dir').waitFor();
  await audit(main, 'settings');
  await main.context().close();
});

test('the tab bar is a tab list: one selected tab, reached by Tab, moved by the arrow keys', async () => {
  const page = await openSignedIn(session.browser, session.server);
  const tabs = page.locator('[role=tablist] [role=tab]');
  const state = () =>
    tabs.evaluateAll((els) => els.map((t) => `${t.textContent}:${t.getAttribute('aria-selected')}:${t.tabIndex}`));
  assert.deepEqual(await state(), ['Queue:true:0', 'From partners:false:-1', 'Log:false:-1']);
  assert.equal(await page.locator('[role=tabpanel]').getAttribute('aria-labelledby'), 'tab-coda');

  await page.locator('.window .actions button').last().focus();
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'Queue');
  // [key, the tab then selected and focused]
  const moves = [
    ['ArrowRight', 'From partners'],
    ['ArrowRight', 'Log'],
    ['ArrowRight', 'Queue'], // round from the last to the first
    ['ArrowLeft', 'Log'], // and back
    ['Home', 'Queue'],
    ['End', 'Log']
  ];
  for (const [key, expected] of moves) {
    await page.keyboard.press(key);
    assert.equal(await focused(page), expected, key);
    assert.equal(await page.locator('[role=tab][aria-selected=true]').textContent(), expected, key);
  }
  await page.locator('.logbox').waitFor();
  assert.equal(await page.locator('[role=tabpanel]').getAttribute('aria-labelledby'), 'tab-log');
  // Tab leaves the tab list for the tab body.
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), '↻ Refresh');
  await page.context().close();
});

test('banners appear inside a region that is read out, and a tab error line is an alert', async () => {
  const page = await openSignedIn(session.browser, session.server, {
    answers: { poll_now: [false, { kind: 'Network', detail: 'offline' }] }
  });
  await expectText(page.locator('.coda .error[role=alert]'), /offline/);
  const live = page.locator('[aria-live=polite]');
  assert.equal(await live.count(), 1);
  assert.equal(await live.locator('*').count(), 0);
  await until(page, () => window.__mock.listenerCount('alert:collision') === 1);
  await mock(page, () => {
    window.__mock.emit('update:available', { version: '0.3.0', notes: null });
    window.__mock.emit('alert:collision', [{ filename: 'a.stl' }]);
  });
  await live.locator('.update-banner').waitFor();
  await live.locator('.conflict-banner').waitFor();
  await page.context().close();
});

test('Save, "Check for updates" and "Download history" keep the focus while they run and after', async () => {
  const page = await openSignedIn(session.browser, session.server);
  await page.locator('.window .actions button').nth(1).click();
  await page.locator('#root-dir').waitFor();
  // [button, the command it waits on, its text while running, its text after]
  const cases = [
    ['.savebar button', 'set_config', 'Saving…', 'Save settings'],
    ['fieldset:has(legend:text("Updates")) button', 'check_update', 'Checking…', 'Check for updates'],
    ['fieldset:has(legend:text("Full history")) button', 'download_all_history', 'Downloading…', null]
  ];
  for (const [selector, cmd, running, after] of cases) {
    await mock(page, (c) => window.__mock.hold(c), cmd);
    const button = page.locator(selector).first();
    await button.focus();
    await page.keyboard.press('Enter');
    await expectText(button, running);
    assert.equal(await button.isDisabled(), true, cmd);
    assert.equal(await focused(page), running, cmd);
    await page.keyboard.press('Enter'); // a second press while it runs asks for nothing more
    await release(page, cmd, true, null);
    if (after !== null) await expectText(button, after);
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'BUTTON', cmd);
    assert.equal(await button.evaluate((b) => b === document.activeElement), true, cmd);
    assert.equal((await page.evaluate((c) => window.__mock.callsOf(c), cmd)).length, 1, cmd);
  }
  await page.context().close();
});

test('the sign-in hint is dimmer than the typed text', async () => {
  const page = await openPage(session.browser, session.server);
  const field = page.locator('input[type=email]');
  await field.waitFor();
  const [typed, hint] = await field.evaluate((el) => [
    getComputedStyle(el).color,
    getComputedStyle(el, '::placeholder').color
  ]);
  const lum = (rgb) => {
    const [r, g, b] = rgb.match(/\d+/g).map((c) => {
      const v = Number(c) / 255;
      return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const background = lum('rgb(28, 28, 28)');
  const against = (c) => (lum(c) + 0.05) / (background + 0.05);
  assert.ok(against(typed) > against(hint) * 1.5, `typed ${typed}, hint ${hint}`);
  await page.context().close();
});

test('the sign-in page opens on the e-mail field and its error line is an alert', async () => {
  const page = await openPage(session.browser, session.server, {
    answers: { login: [false, { kind: 'InvalidCredentials' }] }
  });
  await page.locator('.login').waitFor();
  await until(page, () => document.activeElement?.type === 'email');
  await page.keyboard.type('lab@example.com');
  await page.keyboard.press('Enter');
  await expectText(page.locator('.login .error[role=alert]'), 'Invalid email or password.');
  await page.context().close();
});

test('a row focused from the keyboard takes the hover fill; after a click the arrows move a ring', async () => {
  const page = await openSignedIn(session.browser, session.server, { answers: { poll_now: [true, jobs(3)] } });
  const firstRow = page.locator('tbody tr').first();
  await firstRow.waitFor();
  const fill = (row) => row.locator('td').first().evaluate((td) => getComputedStyle(td).backgroundColor);
  const still = await fill(firstRow);
  await page.locator('.coda .toolbar button').focus();
  await page.keyboard.press('Tab');
  assert.equal(await firstRow.evaluate((r) => r === document.activeElement), true);
  await page.mouse.move(0, 0);
  assert.notEqual(await fill(firstRow), still);
  assert.equal(await fill(firstRow), 'rgb(35, 40, 56)');

  // A pointer press on a tab, then arrow keys sent to it; the tab they move to shows its ring.
  const ring = () =>
    page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return `${document.activeElement.textContent}:${s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0}`;
    });
  await page.locator('#tab-partner').click();
  for (const [key, expected] of [
    ['ArrowRight', 'Log:true'],
    ['ArrowLeft', 'From partners:true']
  ]) {
    await page.evaluate((k) => {
      document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
    }, key);
    assert.equal(await ring(), expected, key);
  }
  // A new press with the pointer hides the ring again.
  await page.locator('#tab-coda').click();
  assert.equal(await ring(), 'Queue:false');
  await page.context().close();
});

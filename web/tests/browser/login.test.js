// The sign-in view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, openPage, mock, calls, expectText, until, screenshot, release, USER } from './harness.js';

const session = browserSession();

async function loginPage(setup) {
  const page = await openPage(session.browser, session.server, setup);
  await page.locator('.login').waitFor();
  return page;
}

const submit = (page) => page.locator('.login button[type=submit]');

test('signing in sends the form as typed and opens the main view', async () => {
  const page = await loginPage({ answers: { login: [true, USER] } });
  await page.locator('input[type=email]').fill('  lab@example.com ');
  await page.locator('input[type=password]').fill(' pa ss ');
  await screenshot(page, 'login');
  await submit(page).click();
  await page.locator('.window').waitFor();
  // an e-mail input drops surrounding blanks; the password goes exactly as typed
  assert.deepEqual((await calls(page, 'login'))[0].args, { email: 'lab@example.com', password: ' pa ss ', remember: true });
  await page.context().close();
});

test('each kind of failure is shown in the error line, and the form stays usable', async () => {
  const cases = [
    [{ kind: 'InvalidCredentials' }, 'Invalid email or password.'],
    [{ kind: 'MfaRequired' }, 'Two-factor authentication required (not supported in this version).'],
    [{ kind: 'Network', detail: 'connection refused' }, 'Network error. Check your connection. (connection refused)'],
    [{ kind: 'Keychain', detail: 'locked' }, 'Secure storage unavailable. (locked)'],
    [{ kind: 'Backend', detail: 'login HTTP 500' }, 'Unexpected response from the backend. (login HTTP 500)'],
    [{ kind: 'Unauthorized' }, 'Session expired, please sign in again.'],
    ['Command login not allowed by ACL', 'Command login not allowed by ACL'],
    [{ kind: 'Backend', detail: '<b>bold</b>' }, 'Unexpected response from the backend. (<b>bold</b>)']
  ];
  const page = await loginPage();
  await page.locator('input[type=email]').fill('lab@example.com');
  await page.locator('input[type=password]').fill('secret');
  for (const [failure, text] of cases) {
    await mock(page, (f) => window.__mock.once('login', false, f), failure);
    await submit(page).click();
    await expectText(page.locator('.login .error'), text);
    assert.equal(await submit(page).isEnabled(), true);
    assert.equal(await page.locator('input[type=password]').inputValue(), 'secret');
  }
  // backend texts are text, never markup
  assert.equal(await page.locator('.login .error b').count(), 0);
  await screenshot(page, 'login-error');
  // an empty password reaches login unchanged
  await page.locator('input[type=password]').fill('');
  await submit(page).click();
  await until(page, (n) => window.__mock.callsOf('login').length === n, cases.length + 1);
  assert.deepEqual((await calls(page, 'login')).at(-1).args, { email: 'lab@example.com', password: '', remember: true });
  await page.context().close();
});

test('an empty address is asked for in the form, never sent', async () => {
  const page = await loginPage({ answers: { login: [true, USER] } });
  await page.locator('input[type=password]').fill('secret');
  await submit(page).click();
  // the form's own check stops the submit before any call
  assert.equal(await page.locator('input[type=email]').evaluate((el) => el.validity.valueMissing), true);
  assert.equal(await page.locator('input[type=email]:focus').count(), 1);
  assert.equal((await calls(page, 'login')).length, 0);
  await page.locator('input[type=email]').fill('lab@example.com');
  await submit(page).click();
  await page.locator('.window').waitFor();
  assert.equal((await calls(page, 'login')).length, 1);
  await page.context().close();
});

test('one request at a time; a new attempt clears the old error while it runs', async () => {
  const page = await loginPage({ answers: { login: [false, { kind: 'InvalidCredentials' }] } });
  await page.locator('input[type=email]').fill('lab@example.com');
  await submit(page).click();
  await expectText(page.locator('.login .error'), 'Invalid email or password.');
  await mock(page, () => window.__mock.hold('login'));
  await page.locator('.remember input').uncheck();
  await submit(page).click();
  await expectText(submit(page), 'Signing in…');
  assert.equal(await submit(page).isDisabled(), true);
  assert.equal(await page.locator('.login .error').count(), 0);
  await page.locator('input[type=password]').press('Enter');
  await page.waitForTimeout(100);
  assert.equal((await calls(page, 'login')).length, 2);
  assert.equal((await calls(page, 'login'))[1].args.remember, false);
  await release(page, 'login', true, USER);
  await page.locator('.window').waitFor();
  await page.context().close();
});

test('a malformed address is stopped by the browser form check', async () => {
  const page = await loginPage();
  await page.locator('input[type=email]').fill('not an address');
  await submit(page).click();
  await page.waitForTimeout(150);
  assert.equal((await calls(page, 'login')).length, 0);
  await page.context().close();
});

test('after a log-out the form starts afresh', async () => {
  const page = await loginPage({ answers: { login: [true, USER], logout: [false, { kind: 'Keychain', detail: 'x' }] } });
  await page.locator('input[type=email]').fill('lab@example.com');
  await page.locator('.remember input').uncheck();
  await submit(page).click();
  await page.locator('.window').waitFor();
  await page.locator('.window .actions button', { hasText: 'Log out' }).click();
  await page.locator('.login').waitFor();
  assert.equal(await page.locator('input[type=email]').inputValue(), '');
  assert.equal(await page.locator('.remember input').isChecked(), true);
  assert.equal(await page.locator('.login .error').count(), 0);
  await until(page, () => window.__mock.callsOf('logout').length === 1);
  await page.context().close();
});

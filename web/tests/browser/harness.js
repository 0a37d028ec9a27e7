// Runs the built page in headless Chromium against a stand-in of the shell's bridge.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { readFile, mkdir } from 'node:fs/promises';
import { extname, join, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { before, after } from 'node:test';

const web = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
// A page built elsewhere from these sources (a build tree's copy), or this folder's own build.
const buildDir = process.env.MVR_WEB_PAGE_DIR || join(web, 'build');
export const resultsDir = join(web, 'test-results');

/** The settings file of the default record, as the native side writes it (its tests check this copy). */
export const DEFAULT_CONFIG = JSON.parse(readFileSync(join(web, 'tests', 'browser', 'default-config.json'), 'utf8'));

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png'
};

/** Serves the built files; a path that names no file gets the entry document, as the shell does. */
export async function startServer() {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const rel = normalize(path).replace(/^(\.\.[/\\])+/, '');
    let file = join(buildDir, rel);
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = join(buildDir, 'index.html');
      body = await readFile(file);
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

// The page server and the browser of one test file: started before its tests, closed after them.
// With `scrollBars` the browser draws scroll bars that take room, as the real window does
// (headless Chromium hides them otherwise).
export function browserSession({ scrollBars = false } = {}) {
  const session = { server: undefined, browser: undefined };
  before(async () => {
    session.server = await startServer();
    session.browser = await launch({ scrollBars });
  });
  after(async () => {
    await session.browser?.close();
    await session.server?.close();
  });
  return session;
}

export async function launch({ scrollBars = false } = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    ignoreDefaultArgs: scrollBars ? ['--hide-scrollbars'] : [],
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync'
    ]
  });
}

/**
 * The stand-in of the native side, injected before the page's scripts as the shell does.
 * It speaks the page protocol (invoke, transformCallback, unregisterListener, __reply,
 * __callback) and is steered from the tests through window.__mock.
 */
function installBridge(setup) {
  const defaults = {
    restore_session: [true, null],
    get_config: [true, setup.defaultConfig],
    poll_now: [true, []],
    list_partner_outputs: [true, []],
    is_polling_paused: [true, false],
    read_logs: [true, ''],
    check_update: [true, null],
    'plugin:app|version': [true, '0.2.9'],
    'plugin:dialog|message': [true, 'Ok']
  };
  const answers = Object.assign({}, defaults, setup.answers || {});
  const queued = {};
  const holds = new Set(setup.hold || []);
  const waiting = {};
  const calls = [];
  const callbacks = new Map();
  const listeners = new Map();
  let nextCallback = 1;
  let nextEvent = 1;

  const later = (fn) => Promise.resolve().then(fn);

  function settle(id, ok, value) {
    later(() => window.__MVR__.__reply(id, ok, value));
  }

  // The "native" side of one call.
  function handle(text) {
    const { id, cmd, args } = JSON.parse(text);
    calls.push({ cmd, args });
    if (cmd === 'plugin:event|listen') {
      const respond = () => {
        const eventId = nextEvent++;
        listeners.set(eventId, { event: args.event, handler: args.handler });
        settle(id, true, eventId);
      };
      if (holds.has(cmd)) (waiting[cmd] = waiting[cmd] || []).push({ id, respond });
      else respond();
      return;
    }
    if (cmd === 'plugin:event|unlisten') {
      listeners.delete(args.eventId);
      settle(id, true, null);
      return;
    }
    if (holds.has(cmd)) {
      (waiting[cmd] = waiting[cmd] || []).push({ id });
      return;
    }
    const q = queued[cmd];
    const [ok, value] = q && q.length ? q.shift() : answers[cmd] || [true, null];
    settle(id, ok, value);
  }

  const pending = new Map();
  let nextCall = 1;
  window.__MVR__ = {
    invoke(cmd, args) {
      const id = nextCall++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        handle(JSON.stringify({ id, cmd, args: args === undefined ? {} : args }));
      });
    },
    transformCallback(fn, once = false) {
      const id = nextCallback++;
      callbacks.set(id, { fn, once });
      return id;
    },
    unregisterListener(event, eventId) {
      const l = listeners.get(eventId);
      if (l) callbacks.delete(l.handler);
    },
    __reply(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(value);
    },
    __callback(handlerId, value) {
      const c = callbacks.get(handlerId);
      if (!c) return;
      if (c.once) callbacks.delete(handlerId);
      c.fn(value);
    }
  };

  window.__mock = {
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    /** The lasting answer of a command. */
    set(cmd, ok, value) {
      answers[cmd] = [ok, value];
    },
    /** One answer, used before the lasting one. */
    once(cmd, ok, value) {
      (queued[cmd] = queued[cmd] || []).push([ok, value]);
    },
    hold(cmd) {
      holds.add(cmd);
    },
    /** Answers the oldest held call of a command; later calls are no longer held. */
    release(cmd, ok, value, keepHolding = false) {
      if (!keepHolding) holds.delete(cmd);
      const w = (waiting[cmd] || []).shift();
      if (!w) return false;
      if (w.respond) w.respond();
      else settle(w.id, ok, value);
      return true;
    },
    waitingCount: (cmd) => (waiting[cmd] || []).length,
    emit(event, payload) {
      for (const [eventId, l] of listeners) {
        if (l.event === event) window.__MVR__.__callback(l.handler, { event, id: eventId, payload: payload ?? null });
      }
    },
    listenerCount: (event) => [...listeners.values()].filter((l) => l.event === event).length
  };
}

/** A page with the bridge stand-in; `setup` holds first answers ({answers: {cmd: [ok, value]}, hold: [cmd]}). */
// With `hidden`, the page starts as a web view made ahead of its window's show does: hidden,
// until a test shows it with window.__visibility('visible').
function hideDocument() {
  let state = 'hidden';
  Object.defineProperty(Document.prototype, 'visibilityState', { configurable: true, get: () => state });
  Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => state === 'hidden' });
  window.__visibility = (next) => {
    state = next;
    document.dispatchEvent(new Event('visibilitychange'));
  };
}

export async function openPage(
  browser,
  server,
  setup = {},
  { width = 960, height = 640, locale = 'en-US', clock = false, hidden = false } = {}
) {
  const context = await browser.newContext({ viewport: { width, height }, locale });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.errors = errors;
  if (clock) await page.clock.install();
  const withDefaults = { defaultConfig: DEFAULT_CONFIG, ...setup };
  if (hidden) await page.addInitScript({ content: `(${hideDocument})();` });
  await page.addInitScript({ content: `(${installBridge})(${JSON.stringify(withDefaults)});` });
  await page.goto(`${server.url}/index.html`);
  return page;
}

export const mock = (page, fn, ...args) => page.evaluate(fn, ...args);

export async function calls(page, cmd) {
  return page.evaluate((c) => window.__mock.callsOf(c), cmd);
}

/** Waits until a locator's text (trimmed) equals the expected text; fails with the last text. */
export async function expectText(locator, expected, timeout = 5000) {
  const until = Date.now() + timeout;
  let last;
  for (;;) {
    last = (await locator.count()) > 0 ? (await locator.first().textContent()).trim() : undefined;
    if (typeof expected === 'string' ? last === expected : expected.test(last ?? '')) return last;
    if (Date.now() > until) break;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`expected ${locator} to read ${JSON.stringify(String(expected))}, got ${JSON.stringify(last)}`);
}

/** Waits until a condition on the page holds. */
export async function until(page, fn, arg, timeout = 5000) {
  await page.waitForFunction(fn, arg, { timeout });
}

export async function expectCount(locator, n, timeout = 5000) {
  const until = Date.now() + timeout;
  let last;
  for (;;) {
    last = await locator.count();
    if (last === n) return;
    if (Date.now() > until) break;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`expected ${n} of ${locator}, got ${last}`);
}

export async function screenshot(page, name) {
  await mkdir(resultsDir, { recursive: true });
  await page.screenshot({ path: join(resultsDir, `${name}.png`), fullPage: false });
}

/** A signed-in user as the native side sends it. */
export const USER = { email: 'lab@example.com', nome: 'Lab', tenant_id: null, tenant_slug: null };

export function jobs(n, start = 0) {
  return Array.from({ length: n }, (_, i) => ({
    codice: `J${String(start + i).padStart(4, '0')}`,
    job_id: `id-${start + i}`,
    form_nome: 'Corona',
    stato: 'pronto',
    file_count: i,
    updated_at: `2024-05-${String(28 - (i % 28)).padStart(2, '0')}T10:00:00+00:00`,
    folder: `/home/lab/Mevrano/2024/05/J${start + i}`
  }));
}

/** Opens the page already signed in (restore answers a user) and waits for the main view. */
export async function openSignedIn(browser, server, setup = {}, options = {}) {
  const answers = Object.assign({ restore_session: [true, USER] }, setup.answers || {});
  const page = await openPage(browser, server, { ...setup, answers }, options);
  await page.locator('.window header h1').waitFor();
  return page;
}

/** Waits for a held call of `cmd` and answers it. */
export async function release(page, cmd, ok, value, keepHolding = false) {
  await until(page, (c) => window.__mock.waitingCount(c) > 0, cmd);
  await page.evaluate(([c, o, v, k]) => window.__mock.release(c, o, v, k), [cmd, ok, value, keepHolding]);
}

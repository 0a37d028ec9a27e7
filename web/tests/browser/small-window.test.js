// The main view at the window's smallest size with both banners, in the five languages: what
// the user can reach with the mouse and the keyboard, and how many lines the long texts take.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, openSignedIn, mock, until, screenshot } from './harness.js';

const session = browserSession();
const LOCALES = { it: 'it-IT', en: 'en-US', es: 'es-ES', fr: 'fr-FR', de: 'de-DE' };

function longJobs(n) {
  return Array.from({ length: n }, (_, i) => {
    const code = `LAB-2024-05-${String(i).padStart(5, '0')}`;
    return {
      codice: code,
      job_id: `id-${i}`,
      form_nome: 'Corona in zirconia su impianto avvitato, arcata superiore completa',
      stato: 'in_produzione',
      file_count: 12,
      folder: `/home/lab/Mevrano/2024/05/Studio Odontoiatrico Dottor Bianchi Associato/${code}`,
      updated_at: '2024-05-28T10:00:00.123456+02:00'
    };
  });
}

async function smallestWithBanners(lang, answers = {}) {
  const page = await openSignedIn(
    session.browser,
    session.server,
    { answers: { poll_now: [true, longJobs(40)], ...answers } },
    { width: 720, height: 480, locale: LOCALES[lang] }
  );
  await until(page, () => window.__mock.listenerCount('alert:collision') === 1);
  await mock(page, () => {
    window.__mock.emit('update:available', { version: '9.9.9', notes: null });
    window.__mock.emit('alert:collision', [{ filename: 'a.stl' }, { filename: 'b.stl' }]);
  });
  await page.locator('.update-banner').waitFor();
  await page.locator('.conflict-banner').waitFor();
  await page.locator('tbody tr').first().waitFor();
  return page;
}

// The codes of the rows drawn whole in the table's box, below its header, and not covered by
// anything: the point in the middle of the row hits the row itself.
const wholeRows = (page) =>
  page.evaluate(() => {
    const box = document.querySelector('.table-wrap').getBoundingClientRect();
    const head = document.querySelector('thead').getBoundingClientRect();
    return [...document.querySelectorAll('tbody tr')]
      .filter((row) => {
        const r = row.getBoundingClientRect();
        if (r.top < Math.max(box.top, head.bottom) - 0.5 || r.bottom > box.bottom + 0.5) return false;
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return hit !== null && row.contains(hit);
      })
      .map((row) => row.dataset.code ?? row.querySelector('td').textContent.trim());
  });

test('every row of 40 jobs can be seen on some page with both banners at 720 × 480', async () => {
  for (const lang of Object.keys(LOCALES)) {
    const page = await smallestWithBanners(lang);
    const seen = new Set();
    const wrap = page.locator('.table-wrap');
    for (let pageNo = 0; pageNo < 40; pageNo++) {
      // What the mouse reaches: the wheel over the box, step by step to its end.
      const at = await wrap.boundingBox();
      await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);
      for (let step = 0; step < 40; step++) {
        for (const code of await wholeRows(page)) seen.add(code);
        const end = await wrap.evaluate((el) => el.scrollTop >= el.scrollHeight - el.clientHeight - 0.5);
        if (end) break;
        await page.mouse.wheel(0, 34);
        await page.waitForTimeout(60);
      }
      const next = page.locator('.pager button').last();
      if ((await page.locator('.pager').count()) === 0 || (await next.isDisabled())) break;
      await next.click();
    }
    await screenshot(page, `small-window-${lang}`);
    assert.equal(seen.size, 40, `${lang}: ${seen.size} of 40 rows seen`);
    await page.context().close();
  }
});

test('a row that takes the focus in a low box is drawn whole below the header that stays', async () => {
  const page = await smallestWithBanners('de');
  const rows = page.locator('tbody tr');
  const last = (await rows.count()) - 1;
  await rows.nth(last).focus();
  await page.waitForTimeout(50);
  const place = await page.evaluate((i) => {
    const box = document.querySelector('.table-wrap').getBoundingClientRect();
    const head = document.querySelector('thead th').getBoundingClientRect();
    const row = document.querySelectorAll('tbody tr')[i].getBoundingClientRect();
    const hit = document.elementFromPoint(head.left + 5, head.top + head.height / 2);
    return {
      headerShown: head.top >= box.top - 0.5 && hit !== null && hit.closest('thead') !== null,
      rowWhole: row.top >= head.bottom - 0.5 && row.bottom <= box.bottom + 0.5
    };
  }, last);
  assert.deepEqual(place, { headerShown: true, rowWhole: true });
  await page.context().close();
});

test('a cut code or folder shows its end, and its whole text on hover', async () => {
  const page = await smallestWithBanners('en');
  // For the cut text inside `selector` of the first row: whether its first and its last
  // character are drawn inside the cell's box.
  const drawn = (selector) =>
    page.evaluate((sel) => {
      const box = document.querySelector(sel);
      const text = box.querySelector('bdi').firstChild;
      const cell = box.getBoundingClientRect();
      const inside = (from) => {
        const range = document.createRange();
        range.setStart(text, from);
        range.setEnd(text, from + 1);
        const r = range.getBoundingClientRect();
        return r.left >= cell.left - 0.5 && r.right <= cell.right + 0.5;
      };
      return { cut: box.scrollWidth > box.clientWidth, first: inside(0), last: inside(text.length - 1) };
    }, selector);
  for (const selector of ['tbody tr td.cut-start', 'tbody tr button.folder .cut-start']) {
    assert.deepEqual(await drawn(selector), { cut: true, first: false, last: true }, selector);
  }
  const code = page.locator('tbody tr td.cut-start').first();
  await code.hover();
  assert.equal(await code.getAttribute('title'), 'LAB-2024-05-00000');
  assert.equal(
    await page.locator('tbody tr button.folder').first().getAttribute('title'),
    'Open the folder in File Explorer\n/home/lab/Mevrano/2024/05/Studio Odontoiatrico Dottor Bianchi Associato/LAB-2024-05-00000'
  );
  await page.context().close();
});

test('the German log title and update banner take at most two lines at 720 px', async () => {
  const page = await smallestWithBanners('de');
  await page.locator('#tab-log').click();
  await page.locator('.logbox').waitFor();
  const lines = await page.evaluate(() => {
    const count = (el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight));
    return {
      title: count(document.querySelector('.log .count')),
      banner: count(document.querySelector('.update-banner > span'))
    };
  });
  assert.ok(lines.title <= 2 && lines.banner <= 2, JSON.stringify(lines));
  await page.context().close();
});

// The main view at the window's smallest size with both banners, in every language: what
// the user can reach with the mouse and the keyboard, and how many lines the long texts take.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, openSignedIn, mock, until, screenshot, expectText } from './harness.js';
import { SUPPORTED_LOCALES } from '../../src/lib/i18n/core.js';

const session = browserSession({ scrollBars: true });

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
    { width: 720, height: 480, locale: lang }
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

// The codes of the rows drawn whole in the window and in the table's box, below its header,
// and not covered by anything: the point in the middle of the row hits the row itself.
const wholeRows = (page) =>
  page.evaluate(() => {
    const box = document.querySelector('.table-wrap').getBoundingClientRect();
    const head = document.querySelector('thead').getBoundingClientRect();
    const top = Math.max(box.top, head.bottom, 0);
    const bottom = Math.min(box.bottom, window.innerHeight);
    return [...document.querySelectorAll('tbody tr')]
      .filter((row) => {
        const r = row.getBoundingClientRect();
        if (r.top < top - 0.5 || r.bottom > bottom + 0.5) return false;
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return hit !== null && row.contains(hit);
      })
      .map((row) => row.querySelector('td').textContent.trim());
  });

// Whether the wheel can still move anything: the view or the table's box.
const atEnd = (page) =>
  page.evaluate(() =>
    ['.window', '.table-wrap'].every((sel) => {
      const el = document.querySelector(sel);
      return el.scrollTop >= el.scrollHeight - el.clientHeight - 0.5;
    })
  );

test('with both banners at 720 × 480 the wheel brings at least three whole rows and every row of 40 jobs into view', async () => {
  for (const lang of SUPPORTED_LOCALES) {
    const page = await smallestWithBanners(lang);
    await screenshot(page, `small-window-${lang}`);
    const seen = new Set();
    let most = 0;
    const wrap = page.locator('.table-wrap');
    for (let pageNo = 0; pageNo < 40; pageNo++) {
      // What the mouse reaches: the wheel over the table, step by step to the end.
      for (let step = 0; step < 40; step++) {
        const at = await wrap.boundingBox();
        const y = Math.min(Math.max(at.y + at.height / 2, 5), 475);
        await page.mouse.move(at.x + at.width / 2, y);
        const whole = await wholeRows(page);
        most = Math.max(most, whole.length);
        for (const code of whole) seen.add(code);
        if (await atEnd(page)) break;
        await page.mouse.wheel(0, 100);
        await page.waitForTimeout(60);
      }
      if (pageNo === 0) await screenshot(page, `small-window-${lang}-scrolled`);
      const next = page.locator('.pager button').last();
      if ((await page.locator('.pager').count()) === 0 || (await next.isDisabled())) break;
      await next.click();
    }
    assert.ok(most >= 3, `${lang}: at most ${most} whole rows at once`);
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

// Codes and folders alike at both ends, differing in the middle, as a lab names them.
const likeCode = (i) => `LAB-2026-00${String(i).padStart(2, '0')}-ZIRCONIA-XL`;
function alikeJobs(n) {
  return longJobs(n).map((job, i) => ({
    ...job,
    codice: likeCode(i),
    folder: `/home/lab/Mevrano/2026/05/${likeCode(i)}`
  }));
}
function alikePartners(n) {
  return Array.from({ length: n }, (_, i) => ({
    job_output_file_id: `out-${i}`,
    job_id: `id-${i}`,
    codice: likeCode(i),
    partner_nome: 'Fresatura Centro Nord',
    tipo: 'stl',
    filename: `fresatura ${i}-0.stl`,
    local_path: `/home/lab/Mevrano/2026/05/${likeCode(i)}-partner/fresatura ${i}-0.stl`,
    caricato_at: '2026-05-28T10:00:00+00:00',
    scaricato_at: '2026-05-28T10:05:00+00:00'
  }));
}

// What of each shown row's cell `selector` can be read: every character drawn inside the
// cell and inside its own cut part, clear of the part's ellipsis; hidden ones read as "·".
const readable = (page, selector) =>
  page.evaluate((sel) => {
    return [...document.querySelectorAll('tbody tr')].map((row) => {
      const cell = row.querySelector(sel);
      const clip = cell.getBoundingClientRect();
      let out = '';
      for (const bdi of cell.querySelectorAll('bdi')) {
        const part = bdi.closest('.head, .rest') ?? cell;
        const box = part.getBoundingClientRect();
        const em = parseFloat(getComputedStyle(part).fontSize);
        const cut = part.scrollWidth > part.clientWidth + 0.5;
        const rtl = getComputedStyle(part).direction === 'rtl';
        const left = Math.max(clip.left, box.left) + (cut && rtl ? em : 0);
        const right = Math.min(clip.right, box.right) - (cut && !rtl ? em : 0);
        const node = bdi.firstChild;
        for (let i = 0; node && i < node.length; i++) {
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const r = range.getBoundingClientRect();
          out += r.left >= left - 0.5 && r.right <= right + 0.5 ? node.data[i] : '·';
        }
      }
      return out;
    });
  }, selector);

test('codes, folders and file names alike at both ends can be told apart, start kept, at 720 and 1280 px', async () => {
  for (const [width, height] of [
    [720, 480],
    [1280, 800]
  ]) {
    for (const lang of ['en', 'de']) {
      const page = await smallestWithBanners(lang, {
        poll_now: [true, alikeJobs(40)],
        list_partner_outputs: [true, alikePartners(40)]
      });
      await page.setViewportSize({ width, height });
      await page.waitForTimeout(100);
      const columns = { code: 'td:nth-child(1)', folder: 'td:nth-child(5)' };
      const check = async (tab, cols) => {
        for (const [name, sel] of Object.entries(cols)) {
          const seen = await readable(page, sel);
          const where = `${tab} ${name} at ${width} px (${lang}): ${seen.join(' | ')}`;
          assert.equal(new Set(seen).size, seen.length, where);
          assert.ok(
            seen.every((text) => !text.startsWith('·')),
            where
          );
        }
      };
      await check('jobs', columns);
      await page.locator('#tab-partner').click();
      await page.locator('tbody tr').first().waitFor();
      await check('partners', { code: 'td:nth-child(2)', file: 'td:nth-child(4)', folder: 'td:nth-child(5)' });
      if (lang === 'en') await screenshot(page, `alike-partners-${width}`);
      await page.context().close();
    }
  }
});

test('a cut code or folder has its whole text as its tooltip', async () => {
  const page = await smallestWithBanners('en');
  const code = page.locator('tbody tr td').first();
  await code.hover();
  assert.equal(await code.getAttribute('title'), 'LAB-2024-05-00000');
  assert.equal(
    await page.locator('tbody tr button.folder').first().getAttribute('title'),
    'Open the folder in File Explorer\n/home/lab/Mevrano/2024/05/Studio Odontoiatrico Dottor Bianchi Associato/LAB-2024-05-00000'
  );
  await page.context().close();
});

test('no header of either table is cut at 720 px, and the file count stands under its header', async () => {
  for (const lang of SUPPORTED_LOCALES) {
    const page = await smallestWithBanners(lang, { list_partner_outputs: [true, alikePartners(3)] });
    const headers = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('thead th')]
          .filter((th) => th.scrollWidth > th.clientWidth)
          .map((th) => th.textContent)
      );
    assert.deepEqual(await headers(), [], `${lang} jobs`);
    const align = await page.evaluate(() => {
      const th = document.querySelectorAll('thead th')[3];
      const td = document.querySelector('tbody tr td:nth-child(4)');
      return [getComputedStyle(th).textAlign, getComputedStyle(td).textAlign];
    });
    assert.deepEqual(align, ['right', 'right'], lang);
    await page.locator('#tab-partner').click();
    await page.locator('tbody tr').first().waitFor();
    assert.deepEqual(await headers(), [], `${lang} partners`);
    await page.context().close();
  }
});

test('the clash banner breaks between file names, never inside one, in its own font', async () => {
  const page = await smallestWithBanners('de', {});
  await mock(page, () =>
    window.__mock.emit('alert:collision', [
      { filename: 'fresatura 2-0.stl' },
      { filename: 'arcata superiore completa 2-0.stl' },
      { filename: 'modello-antagonista 2-0.stl' }
    ])
  );
  await expectText(page.locator('.conflict-banner .files'), /modello-antagonista/);
  const names = await page.evaluate(() => {
    const banner = getComputedStyle(document.querySelector('.conflict-banner > span')).fontFamily;
    return [...document.querySelectorAll('.conflict-banner .files bdi')].map((bdi) => ({
      lines: new Set([...bdi.getClientRects()].map((r) => Math.round(r.top))).size,
      sameFont: getComputedStyle(bdi).fontFamily === banner
    }));
  });
  assert.deepEqual(names, Array(3).fill({ lines: 1, sameFont: true }));
  await page.context().close();
});

test('the log box at 720 px draws its last line whole above its scroll bar', async () => {
  const long = Array.from({ length: 40 }, (_, i) => `2026-05-28T10:00:${String(i).padStart(2, '0')}.000000Z  INFO mvr_fetchwell_lib: ${'riga molto lunga '.repeat(8)}${i}`).join('\n');
  const page = await smallestWithBanners('en', { read_logs: [true, long] });
  await page.locator('#tab-log').click();
  await page.locator('.pager').waitFor();
  // At every height of one line's range, scrolled to the end: the box's last line lies above
  // the bottom of its text area, which the horizontal scroll bar and the padding do not reach.
  for (let height = 480; height < 480 + 18; height++) {
    await page.setViewportSize({ width: 720, height });
    await page.waitForTimeout(50);
    await page.locator('.logbox').evaluate((el) => el.scrollIntoView({ block: 'end' }));
    const fit = await page.locator('.logbox').evaluate((el) => {
      const style = getComputedStyle(el);
      const box = el.getBoundingClientRect();
      const room = box.top + el.clientTop + el.clientHeight - parseFloat(style.paddingBottom);
      const range = document.createRange();
      range.selectNodeContents(el);
      const last = Math.max(...[...range.getClientRects()].map((r) => r.bottom));
      return { scrolls: el.scrollWidth > el.clientWidth, last: Math.round(last), room: Math.round(room) };
    });
    assert.ok(fit.scrolls && fit.last <= fit.room + 1, `${height}: ${JSON.stringify(fit)}`);
  }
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

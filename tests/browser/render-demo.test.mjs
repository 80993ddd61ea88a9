// The renderer's page against a fixed window (RenderDemo.cpp): rows of a 10,000-row table,
// scrolling, an alert, a text field, console errors and the server's refusals.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  buildDir, currentWindow, request, screenshot, startServer, withPage,
} from './lib/harness.mjs';

const demo = process.env.QUILM_RENDER_DEMO || path.join(buildDir, 'tests', 'quilm_render_demo');
assert.ok(fs.existsSync(demo), `${demo} is missing: build the quilm_render_demo target`);

const rowTexts = (page) => page.$$eval('.row .row-text', (els) => els.map((e) => e.textContent));

const server = await startServer(demo);

await withPage(server, async ({ page, errors, url }) => {
  await page.goto(url);
  await page.waitForSelector('.row');
  assert.equal(await page.textContent('#title'), 'Inbox');
  assert.equal(await page.textContent('#badge'), '3');
  assert.ok((await rowTexts(page)).includes('Ada Fernsby 0'));
  // Only the rows in view exist in the page, however long the table is.
  assert.ok((await page.$$('.row')).length < 40, 'rows outside the view were drawn');
  await page.waitForFunction(() => document.querySelectorAll('.row').length >= 5);
  const first = await screenshot(page, 'render-demo-list');

  // Scrolling far down brings the rows of that range, placed where they belong.
  await page.$eval('.table', (el) => { el.scrollTop = 64 * 5000 + 22; });
  await page.waitForFunction(() =>
    [...document.querySelectorAll('.row .row-text')].some((e) => e.textContent.endsWith(' 5000')));
  const placed = await page.$$eval('.row', (rows) => rows.map((r) => [r.dataset.row, r.style.top]));
  for (const [row, top] of placed) assert.equal(top, `${22 + 64 * Number(row)}px`);
  assert.ok(!(await rowTexts(page)).includes('Ada Fernsby 0'), 'rows out of view were kept');
  await screenshot(page, 'render-demo-scrolled');

  // Selecting a row comes back selected.
  await page.click('.row[data-row="5001"]');
  await page.waitForSelector('.row.selected[data-row="5001"]');

  // The button opens the application's alert; its OK button closes it.
  await page.click('button.button:has-text("Show alert")');
  await page.waitForSelector('.overlay.alert .overlay-title:text-is("Hello")');
  await screenshot(page, 'render-demo-alert');
  await page.click('.overlay-button:text-is("OK")');
  await page.waitForSelector('.overlay', { state: 'detached' });
  assert.equal((await currentWindow(url)).window.demo.lastAlertButton, 1);

  // Typed text reaches the application and comes back in the snapshot.
  await page.click('input.field');
  await page.keyboard.type('quilm');
  await page.waitForSelector('.label:text-is("Searching for quilm")');
  const window = (await currentWindow(url)).window;
  assert.equal(window.screen.content.children[0].value, 'quilm');
  assert.equal(await page.inputValue('input.field'), 'quilm');

  // Requests without the token, from a foreign host or a foreign origin are refused.
  const base = new URL(url);
  const port = base.port;
  const refusals = [
    ['no token', `http://127.0.0.1:${port}/`, {}, 'GET', 404],
    ['wrong token', `http://127.0.0.1:${port}/s/${'0'.repeat(32)}/`, {}, 'GET', 404],
    ['foreign host', url, { Host: `evil.example:${port}` }, 'GET', 403],
    ['foreign origin', new URL('event', url).href,
      { Origin: 'http://evil.example', 'X-Quilm-Page': '1' }, 'POST', 403],
    ['without the page header', new URL('event', url).href, {}, 'POST', 403],
    ['own origin', new URL('event', url).href,
      { Origin: `http://127.0.0.1:${port}`, 'X-Quilm-Page': '1' }, 'POST', 202],
  ];
  for (const [name, target, headers, method, status] of refusals) {
    const res = await request(target, {
      method, headers, body: method === 'POST' ? '{"type":"tap","id":"nothing"}' : undefined,
    });
    assert.equal(res.status, status, name);
  }

  await page.$eval('.table', (el) => { el.scrollTop = 0; });
  await page.waitForFunction(() =>
    [...document.querySelectorAll('.row .row-text')].some((e) => e.textContent === 'Ada Fernsby 0'));
  await screenshot(page, 'render-demo');
  assert.deepEqual(errors, []);
  console.log(`screenshots: ${path.dirname(first)}`);
});

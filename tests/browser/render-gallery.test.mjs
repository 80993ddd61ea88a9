// Every other kind of node against the renderer's page (RenderDemo.cpp --gallery): fields inside
// rows keep focus across redraws, a secure field being typed in shows the text, not the mask,
// switches, segments, pickers, text views, row selection and accessories, a sheet, an alert with
// a field, the sandboxed web view, sounds and vibration.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { buildDir, currentWindow, screenshot, startServer, withPage } from './lib/harness.mjs';

const demo = process.env.QUILM_RENDER_DEMO || path.join(buildDir, 'tests', 'quilm_render_demo');
assert.ok(fs.existsSync(demo), `${demo} is missing: build the quilm_render_demo target`);

const server = await startServer(demo, ['--gallery']);

await withPage(server, async ({ page, errors, url }) => {
  const demoState = async () => (await currentWindow(url)).window.demo;
  // Waits until the application has received an event that `matches`, for ten seconds at most.
  async function received(matches, what) {
    for (let i = 0; i < 100; i++) {
      const events = (await demoState()).events;
      const index = events.findIndex(matches);
      if (index >= 0) return { events, index };
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.fail(`the application never received ${what}`);
  }

  await page.goto(url);
  await page.waitForSelector('.table.grouped .row');
  assert.equal(await page.textContent('#prompt'), 'Enter your account details');
  assert.ok(await page.isVisible('#activity'), 'the activity indicator is not shown');
  assert.ok(!(await page.isVisible('#badge')), 'a zero badge is shown');

  // A field inside a row keeps its focus while its own text events redraw the window.
  const name = page.locator('.row-controls input.field').nth(0);
  await name.click();
  await page.keyboard.type('Ada');
  await received((e) => e.type === 'text' && e.id === 'name' && e.value === 'Ada', 'the name');
  await page.keyboard.type(' Lin');
  await received((e) => e.type === 'text' && e.value === 'Ada Lin', 'the whole name');
  assert.equal(await name.evaluate((el) => el === document.activeElement), true);
  assert.equal(await name.inputValue(), 'Ada Lin');

  // The secure field sends what is typed and, while focused, shows it instead of the masked
  // value it gets back.
  const password = page.locator('.row-controls input.field').nth(1);
  assert.equal(await password.getAttribute('type'), 'password');
  await password.click();
  await page.keyboard.type('secret');
  await received((e) => e.id === 'password' && e.value === '6 characters', 'the password');
  const masked = (await currentWindow(url)).window.screen.content.children[0].rows[1];
  // The mask does not tell the length: six characters show as eight bullets.
  assert.equal(masked.controls[0].value, '\u2022'.repeat(8));
  assert.equal(await password.inputValue(), 'secret');

  await page.click('.switch');
  await received((e) => e.type === 'switch' && e.id === 'ssl' && e.on === true, 'the switch');
  await page.waitForSelector('.switch input:checked');

  await page.click('.segment:text-is("IMAP")');
  await page.waitForSelector('.segment.selected:text-is("IMAP")');

  await page.locator('select.picker-component').nth(1).selectOption('SSL');
  await received((e) => e.type === 'pick' && e.component === 1 && e.row === 1, 'the pick');

  await page.fill('textarea.textview', 'Some notes');
  await received((e) => e.id === 'notes' && e.value === 'Some notes', 'the notes');

  await page.click('.row:has-text("Checked")');
  await received((e) => e.type === 'selectRow' && e.id === 'form' && e.section === 1 &&
    e.row === 2, 'the row selection');
  await page.click('.acc-detail');
  await received((e) => e.type === 'accessory' && e.id === 'form' && e.section === 1 &&
    e.row === 1, 'the accessory tap');

  // A sheet lists its buttons in the application's order and answers with the index.
  await page.click('button.button:has-text("Actions")');
  await page.waitForSelector('.overlay.sheet');
  assert.deepEqual(await page.$$eval('.overlay.sheet .overlay-button', (b) => b.map((x) => x.textContent)),
    ['Delete', 'Move', 'Cancel']);
  await screenshot(page, 'render-gallery-sheet');
  await page.click('.overlay-button:text-is("Move")');
  await received((e) => e.type === 'alertButton' && e.id === 'actions' && e.index === 1, 'Move');
  await page.waitForSelector('.overlay', { state: 'detached' });

  // An alert's field is sent before its button.
  await page.click('button.button:has-text("Ask")');
  await page.waitForSelector('.overlay.alert input.field');
  await page.fill('.overlay.alert input.field', 'Work');
  await page.click('.overlay-button:text-is("Create")');
  const { events, index } = await received((e) => e.type === 'alertButton' && e.id === 'question' &&
    e.index === 1, 'Create');
  const answer = events.findIndex((e) => e.type === 'text' && e.id === 'answer' && e.value === 'Work');
  assert.ok(answer >= 0 && answer < index, 'the field was not sent before the button');
  await page.waitForSelector('.overlay', { state: 'detached' });

  // The web view is a sandboxed frame without scripts. Its link is tapped with the mouse
  // before anything reaches into the frame: the test tool's own scripts would be blocked there.
  const frameEl = await page.waitForSelector('iframe.web');
  assert.equal(await frameEl.getAttribute('sandbox'), 'allow-popups allow-popups-to-escape-sandbox');
  await page.waitForFunction(() => document.querySelector('iframe.web').contentDocument === null);
  const frame = await frameEl.contentFrame();
  await frame.waitForLoadState('load');
  const box = await frameEl.boundingBox();
  await page.mouse.click(box.x + 30, box.y + 20);
  // Its links come to the application as link events, and the frame stays.
  await received((e) => e.type === 'link' && e.id === 'body' && e.url === 'mailto:ada@example.org',
    'the link');
  assert.equal(await frame.textContent('#text'), 'Hello from the message.');
  // The address the application opened is offered as a link that leaves the page.
  const offered = await page.waitForSelector('#openlink a[href="mailto:ada@example.org"]');
  assert.equal(await offered.getAttribute('target'), '_blank');
  await screenshot(page, 'render-gallery-link');
  await page.click('#openlink button');
  await page.waitForSelector('#openlink', { state: 'hidden' });

  // Entered by the one-time address, the page lives on its session cookie, and a link tapped in
  // the sandboxed frame still reaches the application; the address works only once.
  const oneTime = server.output().match(/^ONE-TIME: (http:\/\/\S+)$/m)[1];
  const cookieContext = await page.context().browser().newContext();
  const cookiePage = await cookieContext.newPage();
  await cookiePage.goto(oneTime);
  assert.match(cookiePage.url(), /\/app\/$/);
  const cookies = await cookieContext.cookies();
  assert.ok(cookies.some((c) => c.name === 'quilm_session' && c.httpOnly && c.sameSite === 'Strict'),
    JSON.stringify(cookies.map((c) => c.name)));
  const cookieFrame = await (await cookiePage.waitForSelector('iframe.web')).contentFrame();
  await cookieFrame.waitForLoadState('load');
  // The link the first page opened is offered here too; it would cover the frame.
  await cookiePage.waitForSelector('#openlink:not([hidden])', { timeout: 5000 }).catch(() => {});
  if (await cookiePage.isVisible('#openlink')) await cookiePage.click('#openlink button');
  const linksBefore = (await demoState()).events.filter((e) => e.type === 'link').length;
  await cookieFrame.locator('#write').click();
  for (let i = 0; i < 100; i++) {
    if ((await demoState()).events.filter((e) => e.type === 'link').length > linksBefore) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok((await demoState()).events.filter((e) => e.type === 'link').length > linksBefore,
    'the tap in the cookie page never arrived');
  const again = await (await page.context().browser().newContext()).newPage();
  const spent = await again.goto(oneTime);
  assert.equal(spent.status(), 404);
  await cookieContext.close();

  // New sounds play once each; a sound without a file shakes the phone.
  await page.evaluate(() => {
    window.played = [];
    window.Audio = class {
      constructor(src) { window.played.push(src); }
      play() { return Promise.resolve(); }
    };
  });
  await page.click('.bar-item:has-text("Save")');
  await page.waitForFunction(() => window.played.length === 1);
  assert.deepEqual(await page.evaluate(() => window.played), ['sound/send.wav']);
  await page.waitForSelector('#phone.shake');

  await page.$eval('#content > .view', (el) => { el.scrollTop = 0; });
  await screenshot(page, 'render-gallery');
  assert.deepEqual(errors, []);
});

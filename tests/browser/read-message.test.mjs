// Reading mail in the browser, on an IMAP account of the loopback servers: a message with a
// photo whose part is fetched from the server when it is opened, a page that tries to run
// script and load remote content (it shows its text and runs nothing), an HTML-only message, a
// forwarded message with its own attachment, Japanese text, and a move through the folder
// chooser. A screenshot of every screen.
import assert from 'node:assert/strict';
import path from 'node:path';
import { screenshot, withPage } from './lib/harness.mjs';
import {
  WAIT_MS, explainFailure, listRow, openInbox, startAppWithImapAccount, tapAlertButton,
  waitForTitle,
} from './lib/mail-app.mjs';
import { ONERROR_BEACON, SCRIPT_BEACON, readingCorpus } from './lib/mail-corpus.mjs';
import { startMailServers } from './lib/mail-servers.mjs';
import { backTo, bodyFrame, frameText, messageRow, openMessage, tapAttachment } from './lib/message-screens.mjs';

const servers = startMailServers();
try {
  const user = 'alice';
  const address = `${user}@${servers.env.MAIL_DOMAIN}`;
  const corpus = readingCorpus(address);
  servers.purge(user);
  for (const m of Object.values(corpus)) servers.deliver(user, m.bytes);

  const app = await startAppWithImapAccount(servers, user, 'Alice IMAP');
  await withPage(app, async ({ page, errors, url }) => {
    // What a script in mail would do if it ran: log, or call out.
    const beacons = [];
    page.on('request', (request) => {
      if (request.url().startsWith('http://127.0.0.1:9/')) beacons.push(request.url());
    });
    const ran = [];
    page.on('console', (message) => {
      if (/script-ran|onerror-ran/.test(message.text())) ran.push(message.text());
    });
    let shots = 0;
    const shot = async (name) => {
      shots += 1;
      return screenshot(page, `read-message-${String(shots).padStart(2, '0')}-${name}`);
    };
    await page.goto(url);
    await explainFailure(page, app, 'read-message', async () => {
      await openInbox(page, 'Alice IMAP', Object.keys(corpus).length, { shot });
      await shot('message-list');

      // The photo: header rows, the body with its link, the image fetched on demand.
      await openMessage(page, corpus.photo.subject);
      assert.equal(await page.locator('#content .look-subject').textContent(), 'Trip photo');
      const body = await bodyFrame(page);
      assert.match(await frameText(body), /Here is the view from the hill\./);
      assert.equal(await body.locator('a').first().textContent(), 'https://example.org/trip');
      await shot('message-photo');
      await tapAttachment(page, 'hill.png');
      await waitForTitle(page, 'hill.png');
      const viewer = await bodyFrame(page);
      await viewer.waitForFunction(() => document.querySelector('img')?.naturalWidth === 120,
        null, { timeout: WAIT_MS });
      await shot('attachment-image');
      await backTo(page, /^\d+\/\d+$/);

      // A link in the body leaves the page only as an offer to open it.
      await (await bodyFrame(page)).locator("a").first().click();
      await page.locator('#openlink a[href="https://example.org/trip"]').waitFor({ timeout: WAIT_MS });
      await page.locator('#openlink button').click();
      await backTo(page, /^Inbox/);

      // Script in the text is text; the attached page shows its words and runs nothing.
      await openMessage(page, corpus.hostile.subject);
      const hostileBody = await bodyFrame(page);
      assert.match(await frameText(hostileBody), /<script>alert\(1\)<\/script>/);
      await tapAttachment(page, 'page.html');
      await waitForTitle(page, 'page.html');
      const pageFrame = await bodyFrame(page);
      await pageFrame.locator('p', { hasText: 'Plain words stay visible.' })
        .waitFor({ timeout: WAIT_MS });
      assert.equal(await pageFrame.locator('script').count(), 0);
      assert.equal(await pageFrame.locator('[onerror]').count(), 0);
      await shot('attachment-html');
      await backTo(page, /^\d+\/\d+$/);
      await backTo(page, /^Inbox/);

      // An HTML-only message keeps its page as a part without a name; it opens in the viewer.
      await openMessage(page, corpus.htmlOnly.subject);
      await shot('message-html-only');
      await tapAttachment(page, 'text/html');
      await waitForTitle(page, 'text/html');
      const htmlFrame = await bodyFrame(page);
      await htmlFrame.locator('p', { hasText: 'Plain words stay visible.' })
        .waitFor({ timeout: WAIT_MS });
      assert.equal(await htmlFrame.locator('script').count(), 0);
      await shot('attachment-html-only');
      await backTo(page, /^\d+\/\d+$/);
      await backTo(page, /^Inbox/);

      // A forwarded message: its text, and the attachment inside the forwarded part.
      await openMessage(page, corpus.forwarded.subject);
      assert.match(await frameText(await bodyFrame(page)), /Forwarding the minutes\./);
      await shot('message-forwarded');
      await tapAttachment(page, 'minutes.txt');
      await waitForTitle(page, 'minutes.txt');
      assert.match(await frameText(await bodyFrame(page)), /Item 1: ship it\./);
      await shot('attachment-text');
      await backTo(page, /^\d+\/\d+$/);
      await backTo(page, /^Inbox/);

      // Japanese.
      await openMessage(page, corpus.japanese.subject);
      assert.equal(await page.locator('#content .look-subject').textContent(), corpus.japanese.subject);
      assert.match(await frameText(await bodyFrame(page)), new RegExp(corpus.japanese.text));
      await shot('message-japanese');

      // Move it through the chooser; the list no longer holds it.
      await page.locator('#toolbar .bar-item:has(img[src$="em_icon16.png"])').click();
      await waitForTitle(page, 'Move Message');
      await shot('folder-chooser');
      await listRow(page, 'Trash').click();
      await tapAlertButton(page, 'OK');
      await page.waitForFunction(() => /^\d+\/4$/.test(document.getElementById('title').textContent),
        null, { timeout: WAIT_MS });
      await backTo(page, /^Inbox/);
      assert.equal(await messageRow(page, corpus.japanese.subject).count(), 0);
      await shot('after-move');

      // Nothing from mail ran: no beacon was called, nothing logged; the only complaints are
      // the frames' refusals of the remote image.
      await page.waitForTimeout(500);
      assert.deepEqual(beacons.filter((b) => b === SCRIPT_BEACON || b === ONERROR_BEACON), []);
      assert.deepEqual(ran, []);
      const unexpected = errors.filter((e) => !/remote\.png/.test(e));
      assert.deepEqual(unexpected, []);
    });
    console.log(`screenshots: ${path.dirname(await shot('end'))}`);
  });
} finally {
  servers.stop();
}

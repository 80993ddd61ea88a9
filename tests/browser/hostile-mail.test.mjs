// Mail written to leak or to fool, read in the browser on an IMAP account of the loopback
// servers. A loopback beacon stands for the sender's server: every vector points at it, and it
// must see no connection at all, neither when a part is shown nor when its links are tapped
// (a tap only offers the address; the test never accepts the offer). Also: a plain-text link
// with "&" opens whole, right-to-left overrides cannot disguise a subject or a file name, and a
// 20 MB text message keeps the window's snapshot small and opens.
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { currentWindow, screenshot, withPage } from './lib/harness.mjs';
import {
  WAIT_MS, explainFailure, openInbox, startAppWithImapAccount, waitForTitle,
} from './lib/mail-app.mjs';
import { startMailServers } from './lib/mail-servers.mjs';
import {
  backTo, bodyFrame, frameText, messageRow, openMessage, tapAttachment, waitForTitleMatching,
} from './lib/message-screens.mjs';

// Counts every connection; answers nothing.
function startBeacon() {
  const seen = [];
  const server = net.createServer((socket) => {
    seen.push(Date.now());
    socket.on('data', (chunk) => seen.push(chunk.toString('latin1').split('\r\n')[0]));
    socket.on('error', () => {});
    setTimeout(() => socket.destroy(), 200);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}`,
      seen,
      close: () => new Promise((done) => server.close(done)),
    }));
  });
}

function mail(headers, body) {
  const head = Object.entries(headers).map(([name, value]) => `${name}: ${value}`);
  return Buffer.from([...head, 'MIME-Version: 1.0', '', body].join('\r\n'));
}

const RLO = '\u202e';

function vectorsHtml(b) {
  return '<html><head><title>Vectors</title>'
    + `<link rel="stylesheet" href="${b}/link-css"><meta http-equiv="refresh" content="0;url=${b}/refresh">`
    + `<base href="${b}/base/"><style>body { background: url(${b}/style-url) }</style></head><body>`
    + '<p id="words">The vectors are below.</p>'
    + `<iframe src="${b}/iframe"></iframe><frame src="${b}/frame"><object data="${b}/object"></object>`
    + `<embed src="${b}/embed"><portal src="${b}/portal"></portal>`
    + `<!--><a href="${b}/comment-1">hidden one</a>-->`
    + `<!-- --!><a href="${b}/comment-2">hidden two</a>-->`
    + `<textarea><!--</textarea><a href="${b}/textarea">hidden three</a>-->`
    + `<style><!--</style><a href="${b}/style-comment">hidden four</a>-->`
    + `<svg><a xlink:href="${b}/svg-link"><text x="0" y="15">svg link</text></a>`
    + `<image href="${b}/svg-image"/></svg>`
    + '<a href="../snapshot?after=0">the application\'s state</a> <a href="rel">relative</a>'
    + `<img src="${b}/img"><img srcset="${b}/srcset 1x"><div style="background:url(${b}/css)">css</div>`
    + `<video poster="${b}/poster"></video><audio src="${b}/audio"></audio>`
    + `<form action="${b}/form"><button>send</button></form>`
    + `<a href="${b}/plain-link">a plain link</a> <a href="jav&#x61;script:fetch('${b}/js')">js</a>`
    + '</body></html>';
}

function corpus(address, beacon) {
  const from = `Mallory <mallory@localhost>`;
  const date = (day) => `${day} Dec 2026 09:00:00 +0000`;
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">`
    + `<a xlink:href="${beacon}/svg-doc"><rect width="50" height="50"/></a>`
    + `<image href="${beacon}/svg-doc-image" width="10" height="10"/></svg>`;
  const xhtml = '<html xmlns="http://www.w3.org/1999/xhtml"><body>'
    + `<img src="${beacon}/xhtml-img"/><a href="${beacon}/xhtml-link">x</a></body></html>`;
  const encodedName = `=?UTF-8?B?${Buffer.from(`invoice${RLO}fdp.exe`).toString('base64')}?=`;
  return {
    vectors: {
      subject: 'Vectors',
      bytes: mail({
        From: from, To: address, Subject: 'Vectors', Date: date('Mon, 07'),
        'Message-ID': '<vectors.1@localhost>', 'Content-Type': 'multipart/mixed; boundary="v-b"',
      }, [
        '--v-b', 'Content-Type: text/plain; charset=us-ascii', '',
        'Open the attachments.', `Search: ${beacon}/q?a=1&b=2 done`, '',
        '--v-b', 'Content-Type: text/html; charset=utf-8; name="page.html"',
        'Content-Disposition: attachment; filename="page.html"', '', vectorsHtml(beacon), '',
        '--v-b', 'Content-Type: image/svg+xml; name="report.pdf"',
        'Content-Disposition: attachment; filename="report.pdf"', '', svg, '',
        '--v-b', 'Content-Type: application/xhtml+xml; name="note.html"',
        'Content-Disposition: attachment; filename="note.html"', '', xhtml, '',
        '--v-b', 'Content-Type: text/xml; name="data.htm"',
        'Content-Disposition: attachment; filename="data.htm"', '',
        `<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><img src="${beacon}/xml-img"/></html>`,
        '',
        '--v-b--', ''].join('\r\n')),
    },
    disguised: {
      subject: `Invoice ${RLO}gnp.exe`,
      bytes: mail({
        From: from, To: address, Date: date('Tue, 08'), 'Message-ID': '<rlo.2@localhost>',
        Subject: `=?UTF-8?B?${Buffer.from(`Invoice ${RLO}gnp.exe`).toString('base64')}?=`,
        'Content-Type': 'multipart/mixed; boundary="r-b"',
      }, [
        '--r-b', 'Content-Type: text/plain; charset=us-ascii', '', 'See the invoice.', '',
        '--r-b', `Content-Type: application/octet-stream; name="${encodedName}"`,
        `Content-Disposition: attachment; filename="${encodedName}"`, '',
        'MZ', '', '--r-b--', ''].join('\r\n')),
    },
    huge: {
      subject: 'Export of the whole year',
      bytes: mail({
        From: from, To: address, Subject: 'Export of the whole year', Date: date('Wed, 09'),
        'Message-ID': '<huge.3@localhost>', 'Content-Type': 'text/plain; charset=us-ascii',
      }, 'First line of the export.\r\n'
        + 'row,value,comment of some length to fill the line\r\n'.repeat(400000)),
    },
  };
}

const beacon = await startBeacon();
const servers = startMailServers();
try {
  const user = 'bob';
  const address = `${user}@${servers.env.MAIL_DOMAIN}`;
  const mails = corpus(address, beacon.url);
  servers.purge(user);
  for (const m of Object.values(mails)) servers.deliver(user, m.bytes);

  const app = await startAppWithImapAccount(servers, user, 'Bob IMAP');
  await withPage(app, async ({ page, url }) => {
    let shots = 0;
    const shot = async (name) => {
      shots += 1;
      return screenshot(page, `hostile-mail-${String(shots).padStart(2, '0')}-${name}`);
    };
    const offers = [];
    await page.goto(url);
    await explainFailure(page, app, 'hostile-mail', async () => {
      await openInbox(page, 'Bob IMAP', Object.keys(mails).length, { shot });

      // A 20 MB body: the list and the message screen stay small; the body opens in its frame.
      const listed = JSON.stringify((await currentWindow(url)).window);
      assert.ok(listed.length < 100000, `list snapshot of ${listed.length} bytes`);
      // Its first screen is drawn long before the whole document has loaded.
      const tapped = Date.now();
      await openMessage(page, mails.huge.subject);
      const hugeElement = page.locator('#content iframe.web:visible').first();
      await hugeElement.waitFor({ timeout: WAIT_MS });
      const hugeBody = await (await hugeElement.elementHandle()).contentFrame();
      await hugeBody.locator('div').first().waitFor({ timeout: WAIT_MS });
      const firstText = Date.now() - tapped;
      assert.match(await hugeBody.evaluate(() => document.body.textContent.slice(0, 200)),
        /First line of the export\./);
      console.log(`20 MB body: first text in the frame ${firstText} ms after the tap`);
      const opened = JSON.stringify((await currentWindow(url)).window);
      assert.ok(opened.length < 100000, `message snapshot of ${opened.length} bytes`);
      await shot('huge-message');
      await backTo(page, /^Inbox/);

      // Overrides are gone from what is drawn: the subject cannot pass for "exe.png".
      const subjects = await page.locator('#content .row .row-line').allTextContents();
      assert.ok(subjects.some((s) => s.includes('Invoice') && s.includes('gnp.exe')), subjects);
      assert.ok(subjects.every((s) => !s.includes(RLO)), 'an override reached the list');
      await openMessage(page, 'Invoice gnp.exe');
      const fileButtons = await page.locator('#content .look-header-values .button').allTextContents();
      assert.ok(fileButtons.some((t) => t.includes('invoice') && t.includes('fdp.exe')), fileButtons);
      assert.ok(fileButtons.every((t) => !t.includes(RLO)), 'an override reached a file name');
      await shot('disguised-names');
      await backTo(page, /^Inbox/);

      // The plain-text link keeps everything after "&".
      await openMessage(page, mails.vectors.subject);
      const textBody = await bodyFrame(page);
      await textBody.locator('a', { hasText: '/q?a=1' }).click();
      const offer = page.locator('#openlink a');
      await offer.waitFor({ timeout: WAIT_MS });
      assert.equal(await offer.getAttribute('href'), `${beacon.url}/q?a=1&b=2`);
      await page.locator('#openlink button').click();

      // Each attachment is shown; every link in it is tapped and only ever offered.
      const tapEveryLink = async (frame) => {
        const links = await frame.locator('a').all();
        for (const link of links) {
          await link.click({ force: true, timeout: 2000 }).catch(() => {});
          await page.waitForTimeout(100);
          if (!(await page.locator('#openlink').isHidden())) {
            offers.push(await offer.getAttribute('href'));
            await page.locator('#openlink button').click();
          }
        }
        return links.length;
      };
      for (const name of ['page.html', 'report.pdf', 'note.html', 'data.htm']) {
        // A part the application cannot show is not offered at all.
        const button = page.locator('#content .look-header-values .button', { hasText: name });
        if (!(await button.isEnabled())) {
          console.log(`${name}: not offered`);
          continue;
        }
        await tapAttachment(page, name);
        await waitForTitle(page, name).catch(() => {});
        const title = await page.locator('#title').textContent();
        if (title === name) {
          const frame = await bodyFrame(page).catch(() => null);
          if (frame) {
            await page.waitForTimeout(300);
            await tapEveryLink(frame);
            // A frame never shows the application's own state.
            assert.doesNotMatch(await frameText(frame), /"version"\s*:/);
          }
          await shot(`attachment-${name}`);
          await backTo(page, /^\d+\/\d+$/);
        } else {
          await waitForTitleMatching(page, /^\d+\/\d+$/);
        }
      }
      const markup = await bodyFrame(page);
      assert.doesNotMatch(await frameText(markup), /"version"\s*:/);

      // Late loads (a refresh, a lazy image) would have reached the beacon by now.
      await page.waitForTimeout(1000);
      assert.deepEqual(beacon.seen, [], 'the beacon saw a connection');
      for (const href of offers) {
        assert.match(href, /^(https?:|mailto:)/, `offered ${href}`);
      }
    });
    console.log(`screenshots: ${path.dirname(await shot('end'))}`);
    console.log(`links offered (never opened): ${offers.length}`);
  });
} finally {
  servers.stop();
  await beacon.close();
}

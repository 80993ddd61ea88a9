// Answering mail in the browser: a reply and a forward written in the composer go out through
// the loopback submission server and come back into the same mailbox, where the reply shows its
// subject with the prefix and the quoted original, and the forward the original's text. The
// composer's cancel asks before dropping typed text and can keep it as a draft.
import assert from 'node:assert/strict';
import path from 'node:path';
import { screenshot, withPage } from './lib/harness.mjs';
import {
  WAIT_MS, explainFailure, listRow, openInbox, startAppWithImapAccount, tapBarButton,
  waitForTitle,
} from './lib/mail-app.mjs';
import { readingCorpus } from './lib/mail-corpus.mjs';
import { startMailServers } from './lib/mail-servers.mjs';
import {
  backTo, bodyFrame, frameText, messageRow, openMessage, waitForTitleMatching,
} from './lib/message-screens.mjs';

// Picks `button` of the action sheet on top.
async function tapSheetButton(page, button) {
  await page.locator(`.overlay.sheet .overlay-button:text-is("${button}")`).click();
}

// Types `text` in the composer's body before what the template put there, and waits until the
// application holds it.
async function typeBodyAbove(page, text) {
  const body = page.locator('#content textarea');
  await body.waitFor({ timeout: WAIT_MS });
  await body.focus();
  await page.keyboard.press('Control+Home');
  await page.keyboard.type(text);
}

// Receives until a message with `subject` is listed.
async function receiveUntilListed(page, subject) {
  const deadline = Date.now() + 60000;
  while (!(await messageRow(page, subject).count())) {
    assert.ok(Date.now() < deadline, `"${subject}" never arrived`);
    await page.locator('#toolbar .bar-item:has(img[src$="tb_icon01.png"])').click();
    await page.waitForTimeout(1500);
  }
}

const servers = startMailServers();
try {
  const user = 'alice';
  const address = `${user}@${servers.env.MAIL_DOMAIN}`;
  const { photo } = readingCorpus(address);
  servers.purge(user);
  servers.deliver(user, photo.bytes);

  const app = await startAppWithImapAccount(servers, user, 'Alice IMAP');
  await withPage(app, async ({ page, errors, url }) => {
    let shots = 0;
    const shot = async (name) => {
      shots += 1;
      return screenshot(page, `reply-forward-${String(shots).padStart(2, '0')}-${name}`);
    };
    await page.goto(url);
    await explainFailure(page, app, 'reply-forward', async () => {
      await openInbox(page, 'Alice IMAP', 1);
      await openMessage(page, photo.subject);

      // Reply: the sender is the recipient, the subject gets the prefix, the template quotes.
      await page.locator('#toolbar .bar-item:has(img[src$="tb_icon06.png"])').click();
      await shot('reply-menu');
      await tapSheetButton(page, 'Reply');
      await waitForTitle(page, 'Reply');
      const fields = await page.$$eval('#content input.field', (els) => els.map((e) => e.value));
      assert.ok(fields.includes(`Alice Example <${address}>`), `the reply goes to the sender: ${JSON.stringify(fields)}`);
      assert.ok(fields.includes('Re: Trip photo'), JSON.stringify(fields));
      await page.waitForFunction(() => /> Here is the view from the hill\./
        .test(document.querySelector('#content textarea')?.value ?? ''), null, { timeout: WAIT_MS });
      await typeBodyAbove(page, 'Lovely view!');
      await shot('reply-composer');
      await tapBarButton(page, 'navright', 'Send');
      await waitForTitleMatching(page, /^\d+\/\d+$/);

      // Forward: no recipient yet; one typed and never confirmed is enough to send.
      await page.locator('#toolbar .bar-item:has(img[src$="tb_icon06.png"])').click();
      await tapSheetButton(page, 'Forward');
      await waitForTitle(page, 'Forward');
      await page.waitForFunction(() => /Here is the view from the hill\./
        .test(document.querySelector('#content textarea')?.value ?? ''), null, { timeout: WAIT_MS });
      const to = page.locator('#content input.field').first();
      await to.fill(address);
      await shot('forward-composer');
      await tapBarButton(page, 'navright', 'Send');
      await waitForTitleMatching(page, /^\d+\/\d+$/);

      // A new message typed into and cancelled: the composer asks, and Save Draft keeps it.
      await page.locator('#toolbar .bar-item:has(img[src$="tb_icon03.png"])').click();
      await waitForTitle(page, 'New Message');
      await typeBodyAbove(page, 'Unfinished thought');
      await tapBarButton(page, 'navleft', 'Cancel');
      await page.locator('.overlay.sheet .overlay-button:text-is("Save Draft")').waitFor({ timeout: WAIT_MS });
      await shot('cancel-asks');
      await tapSheetButton(page, 'Save Draft');
      await waitForTitleMatching(page, /^\d+\/\d+$/);

      // Both come back through the servers.
      await backTo(page, /^Inbox/);
      await receiveUntilListed(page, 'Re: Trip photo');
      await receiveUntilListed(page, 'Fw: Trip photo');
      await shot('answers-arrived');

      await openMessage(page, 'Re: Trip photo');
      const reply = await frameText(await bodyFrame(page));
      assert.match(reply, /^Lovely view!/);
      assert.match(reply, /> Here is the view from the hill\./);
      await shot('reply-received');
      await backTo(page, /^Inbox/);

      await openMessage(page, 'Fw: Trip photo');
      const forward = await frameText(await bodyFrame(page));
      assert.match(forward, /-------- Original Message --------/);
      assert.match(forward, /Subject: Trip photo/);
      assert.match(forward, /Here is the view from the hill\./);
      await shot('forward-received');
      await backTo(page, /^Inbox/);

      // The draft waits in Drafts.
      await backTo(page, /^Alice IMAP/);
      await listRow(page, 'Drafts').click();
      await waitForTitleMatching(page, /^Drafts/);
      await page.locator('#content .row .row-line', { hasText: 'Unfinished thought' })
        .waitFor({ timeout: WAIT_MS });
      await shot('draft-kept');
      assert.deepEqual(errors, []);
    });
    console.log(`screenshots: ${path.dirname(await shot('end'))}`);
  });
} finally {
  servers.stop();
}

// Filing rules in the browser: a rule made from a message's sender files the inbox's mail from
// that sender into "Work" at once and at the next receive; deleting the rule's one condition on
// the folder's rule list stops the filing.
import assert from 'node:assert/strict';
import { currentWindow, screenshot, withPage } from './lib/harness.mjs';
import {
  WAIT_MS, explainFailure, listRow, openInbox, row, startAppWithImapAccount, tapAlertButton,
  tapBarButton, testMessages, waitForAlert, waitForTitle,
} from './lib/mail-app.mjs';
import { startMailServers } from './lib/mail-servers.mjs';
import { backTo, messageRow, openMessage, waitForTitleMatching } from './lib/message-screens.mjs';
import { findNode, goBack, receive, tapToolbarImage } from './lib/settings-screens.mjs';

const SENDER = 'xavier@example.org';

function plainMessage(to, from, subject, id) {
  return Buffer.from([
    `From: ${from}`, `To: ${to}`, `Subject: ${subject}`, 'Date: Thu, 10 Dec 2026 08:00:00 +0000',
    `Message-ID: <${id}@localhost>`, 'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=us-ascii', '', `About ${subject}`, '',
  ].join('\r\n'));
}

// The first lines (subjects) of the message list, sorted.
const listedSubjects = (page) => page.$$eval('#content .row',
  (rows) => rows.map((r) => r.querySelector('.row-line')?.textContent).sort());

// Waits until the message list shows exactly `subjects`.
async function waitForSubjects(page, subjects, what) {
  const want = [...subjects].sort();
  await page.waitForFunction((w) => JSON.stringify([...document.querySelectorAll(
    '#content .row')].map((r) => r.querySelector('.row-line')?.textContent).sort()) ===
    JSON.stringify(w), want, { timeout: WAIT_MS }).catch(async () => {
    assert.deepEqual(await listedSubjects(page), want, what);
  });
}

// Receives on the list on screen until `subject` is listed.
async function receiveUntilListed(page, subject) {
  const deadline = Date.now() + 60000;
  while (!(await messageRow(page, subject).count())) {
    assert.ok(Date.now() < deadline, `"${subject}" never arrived`);
    await receive(page);
    await page.waitForTimeout(1500);
  }
}

async function openFolder(page, name) {
  await listRow(page, name).click();
  await waitForTitleMatching(page, new RegExp(`^${name}`));
}

const servers = startMailServers();
try {
  const user = 'alice';
  const address = `${user}@${servers.env.MAIL_DOMAIN}`;
  const xavier = `Xavier <${SENDER}>`;
  const [lunch] = testMessages(address);
  const fromX = ['Quarterly figures', 'Offsite agenda'];
  servers.purge(user);
  // A message in the server's "Work" makes the folder the account mirrors.
  servers.deliver(user, plainMessage(address, 'Wendy <wendy@localhost>', 'Desk move', 'w.0'),
    'Work');
  servers.deliver(user, plainMessage(address, xavier, fromX[0], 'x.1'));
  servers.deliver(user, plainMessage(address, xavier, fromX[1], 'x.2'));
  servers.deliver(user, lunch.bytes);

  const app = await startAppWithImapAccount(servers, user, 'Alice IMAP');
  await withPage(app, async ({ page, errors, url }) => {
    let shots = 0;
    const shot = async (name) => {
      shots += 1;
      return screenshot(page, `rules-${String(shots).padStart(2, '0')}-${name}`);
    };
    await page.goto(url);
    await explainFailure(page, app, 'rules', async () => {
      await openInbox(page, 'Alice IMAP', 3);
      await openMessage(page, fromX[0]);

      // A rule from the message: its sender's bare address.
      await tapToolbarImage(page, 'em_icon10.png');
      await waitForTitle(page, 'New Rule');
      await listRow(page, `From: ${SENDER}`).waitFor({ timeout: WAIT_MS });
      await shot('new-rule');
      await listRow(page, `From: ${SENDER}`).click();
      await waitForTitle(page, 'Condition');
      assert.equal(await row(page, 0, 0).locator('.row-text').textContent(), 'Field');
      assert.match(await row(page, 0, 0).textContent(), /From/);
      assert.equal(await listRow(page, 'Contains').locator('input.field').inputValue(), SENDER);
      await shot('condition');
      await tapBarButton(page, 'navright', 'Save');
      await waitForTitle(page, 'Rule Folder');
      await listRow(page, 'Work').waitFor({ timeout: WAIT_MS });
      // Rules cannot file into the sent, outbox and drafts folders.
      const chooser = findNode((await currentWindow(url)).window, (n) => n.kind === 'table');
      assert.deepEqual(chooser.rows.filter((r) => r.dimmed).map((r) => r.text),
        ['Sent', 'Outbox', 'Drafts']);
      await shot('chooser');
      await listRow(page, 'Work').click();
      await waitForAlert(page, 'Confirm', 'Move to “Work”?');
      await tapAlertButton(page, 'OK');
      await waitForTitleMatching(page, /^\d+\/\d+$/);

      // The inbox is filed by the new rule.
      await backTo(page, /^Inbox/);
      await waitForSubjects(page, [lunch.subject], 'the inbox after the rule');
      await shot('inbox-filed');
      await goBack(page, 'Alice IMAP');
      await openFolder(page, 'Work');
      await waitForSubjects(page, ['Desk move', ...fromX], 'Work after the rule');
      await shot('work-filed');

      // New mail from the sender goes to Work at the next receive.
      servers.deliver(user, plainMessage(address, xavier, 'Budget draft', 'x.3'));
      await receiveUntilListed(page, 'Budget draft');
      await goBack(page, 'Alice IMAP');
      await openFolder(page, 'Inbox');
      await waitForSubjects(page, [lunch.subject], 'the inbox after a receive');
      await goBack(page, 'Alice IMAP');

      // Work's rule list: its one condition deleted.
      await tapBarButton(page, 'navright', 'Edit');
      await listRow(page, 'Work').click();
      await tapToolbarImage(page, 'em_icon10.png');
      await waitForTitle(page, 'Rules');
      await listRow(page, 'From').locator(`.row-right:text-is("${SENDER}")`)
        .waitFor({ timeout: WAIT_MS });
      assert.equal(await row(page, 0, 0).locator('.row-text').textContent(), 'Add Condition…');
      await shot('rule-list');
      await tapBarButton(page, 'navright', 'Edit');
      await listRow(page, 'From').click();
      await tapBarButton(page, 'toolbar', 'Delete');
      await page.waitForFunction(() => document.querySelectorAll('#content .row').length === 1,
        null, { timeout: WAIT_MS });
      assert.deepEqual(await page.$$eval('#content .row .row-text', (els) =>
        els.map((el) => el.textContent)), ['Add Condition…']);
      await shot('rule-deleted');

      // Without the condition, the sender's mail stays in the inbox.
      await goBack(page, 'Alice IMAP');
      await openFolder(page, 'Inbox');
      servers.deliver(user, plainMessage(address, xavier, 'Travel plans', 'x.4'));
      await receiveUntilListed(page, 'Travel plans');
      await waitForSubjects(page, [lunch.subject, 'Travel plans'], 'the inbox without the rule');
      await goBack(page, 'Alice IMAP');
      await openFolder(page, 'Work');
      await waitForSubjects(page, ['Desk move', ...fromX, 'Budget draft'], 'Work at the end');
      assert.deepEqual(errors, []);
    });
  });
} finally {
  servers.stop();
}

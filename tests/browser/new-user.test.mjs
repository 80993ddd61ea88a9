// A new user's first run of `quilmmail serve` against the loopback test servers: the
// no-account alert, both steps of the account wizard with POP3 over SSL, the servers probed
// without a question, the account in the list, its folders receiving three messages and the
// inbox listing them with their subjects decoded. A screenshot of every screen.
import assert from 'node:assert/strict';
import path from 'node:path';
import { request, screenshot, withPage } from './lib/harness.mjs';
import {
  READY, expectedMessages, listedMessages, openInbox, openWizard, saveWizard, startApp,
  tapAlertButton, tapBarButton, testMessages, waitForTitle,
} from './lib/mail-app.mjs';
import { startMailServers } from './lib/mail-servers.mjs';

const servers = startMailServers();
try {
  const user = 'alice';
  const address = `${user}@${servers.env.MAIL_DOMAIN}`;
  const messages = testMessages(address);
  servers.purge(user);
  for (const m of messages) servers.deliver(user, m.bytes);

  const app = await startApp(servers);
  await withPage(app, async ({ page, errors, url }) => {
    let shots = 0;
    let last;
    const shot = async (name) => {
      shots += 1;
      last = await screenshot(page, `new-user-${String(shots).padStart(2, '0')}-${name}`);
    };
    await page.goto(url);

    await openWizard(page, {
      name: 'Alice Example', address, password: servers.password(user),
      description: 'Alice POP3',
    }, { shot });
    // The certificate names TLS_NAME; the secure ports answer, so no question comes.
    await saveWizard(page, {
      protocol: 'POP3', host: servers.env.TLS_NAME, user, password: servers.password(user),
      smtpHost: servers.env.TLS_NAME,
    }, { end: { title: 'Information', message: READY }, shot });
    await tapAlertButton(page, 'OK');

    await openInbox(page, 'Alice POP3', messages.length, { shot });
    assert.deepEqual(await listedMessages(page), expectedMessages(messages));
    // New messages carry the status icon with nothing but the unread dot; once read (bit 8 of
    // the icon number less one) the dot goes.
    const icons = await page.$$eval('#content .row .row-image', (els) =>
      els.map((e) => e.getAttribute('src')));
    assert.deepEqual(icons, messages.map(() => 'img/small_icon01.png'));
    const drawing = async (n) => (await request(new URL(`img/small_icon${n}.png`, url).href)).body;
    assert.match(await drawing('01'), /<circle/);
    assert.doesNotMatch(await drawing('09'), /<circle/);
    await shot('messages');

    // Selection mode, then the folder chooser for a move: the inbox itself and the folders of
    // unsent mail are greyed. Cancel leaves everything where it was.
    await tapBarButton(page, 'navright', 'Edit');
    await page.locator('#content .row').first().click();
    const move = page.locator('#toolbar .bar-item:has(img[src$="em_icon16.png"])');
    await page.waitForFunction((el) => !el.disabled, await move.elementHandle(), { timeout: 30000 });
    await shot('selection');
    await move.click();
    await waitForTitle(page, 'Move Message');
    const greyed = await page.$$eval('#content .row.dimmed .row-text', (els) =>
      els.map((e) => e.textContent).sort());
    assert.deepEqual(greyed, ['Drafts', 'Inbox', 'Outbox', 'Sent']);
    await shot('folder-chooser');
    await tapBarButton(page, 'navright', 'Cancel');
    await waitForTitle(page, 'Inbox (3)');

    assert.deepEqual(errors, []);
    console.log(`screenshots: ${path.dirname(last)}`);
  });
} finally {
  servers.stop();
}

// The account wizard of `quilmmail serve` against the loopback test servers, one fresh home
// per case: IMAP over SSL, POP3 where the secure port speaks no TLS (the question whether to go
// on without SSL, answered Yes), and a wrong password.
// The accounts that get saved receive the three test messages.
import assert from 'node:assert/strict';
import { screenshot, withPage } from './lib/harness.mjs';
import {
  READY, expectedMessages, explainFailure, fieldValue, listedMessages, openInbox, openWizard,
  saveWizard, startApp, tapAlertButton, testMessages,
} from './lib/mail-app.mjs';
import { startMailServers } from './lib/mail-servers.mjs';

const SSL_QUESTION = 'Try without SSL?';

const servers = startMailServers();
try {
  const user = 'alice';
  const password = servers.password(user);
  const address = `${user}@${servers.env.MAIL_DOMAIN}`;
  const messages = testMessages(address);
  servers.purge(user);
  for (const m of messages) servers.deliver(user, m.bytes);
  const env = servers.env;

  const cases = [
    {
      name: 'imap-ssl', protocol: 'IMAP', password, ports: {},
      answers: [], end: { title: 'Information', message: READY },
    },
    {
      // 995 answers without TLS; the plain port sends no APOP challenge but offers CRAM-MD5,
      // so the log-in needs no question about a plain password.
      name: 'pop3-without-ssl', protocol: 'POP3', password,
      ports: { 995: env.POP3_NO_APOP_PORT, 110: env.POP3_NO_APOP_PORT },
      answers: [[SSL_QUESTION, 'Yes']],
      end: { title: 'Information', message: READY },
    },
    {
      name: 'wrong-password', protocol: 'POP3', password: `${password}-wrong`, ports: {},
      answers: [], end: { title: 'The User Name or Password Was Not Accepted' },
    },
  ];

  // Every case runs; the test fails at the end with all that failed.
  const failed = [];
  for (const c of cases) {
    console.log(`--- ${c.name}`);
    const app = await startApp(servers, c.ports);
    await withPage(app, async ({ page, errors, url }) => {
      await explainFailure(page, app, `wizard-${c.name}`, async () => {
        const shot = (name) => screenshot(page, `wizard-${c.name}-${name}`);
        await page.goto(url);
        const description = `Alice ${c.name}`;
        await openWizard(page, {
          name: 'Alice Example', address, password: c.password, description,
        });
        const end = await saveWizard(page, {
          protocol: c.protocol, host: env.TLS_NAME, user, password: c.password,
          smtpHost: env.TLS_NAME,
        }, { answers: c.answers, end: c.end, shot });
        await tapAlertButton(page, 'OK');

        if (c.end.message === READY) {
          await openInbox(page, description, messages.length, { shot });
          assert.deepEqual(await listedMessages(page), expectedMessages(messages));
          await shot('messages');
        } else {
          // The server's refusal is passed on as the message.
          assert.ok(end.message, 'the refusal has no message');
          // A refused log-in leaves the wizard as it was, ready for another try.
          await page.locator('#prompt', { hasText: 'Enter your account details' })
            .waitFor({ timeout: 30000 });
          await page.waitForFunction(() => [...document.querySelectorAll('#navright .bar-item')]
            .some((b) => b.textContent === 'Save' && !b.disabled), null, { timeout: 30000 });
          assert.equal(await fieldValue(page, 2, 0), env.TLS_NAME);
          assert.equal(await page.locator('.overlay.alert').count(), 0);
          await shot('after-refusal');
        }
      });
      assert.deepEqual(errors, []);
    }).then(() => console.log(`--- passed: ${c.name}`), (error) => {
      console.error(`--- FAILED: ${c.name}: ${error.stack}`);
      failed.push(c.name);
    });
  }
  assert.deepEqual(failed, [], `failed cases: ${failed.join(', ')}`);
} finally {
  servers.stop();
}

// The settings screens at work against the loopback test servers, one fresh home per case: a
// wrong password corrected on the account's screen (the page only ever gets a mask for it),
// "Show" (the messages kept per folder) trimming the inbox at the next receive, and an edited
// reply template written into the next reply.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { currentWindow, screenshot, withPage } from './lib/harness.mjs';
import {
  WAIT_MS, addAccountByCommand, expectedMessages, explainFailure, fillField, listRow,
  listedMessages, openInbox, row, startApp, startAppWithImapAccount, tapAlertButton,
  testMessages, waitForAlert, waitForRowRight, waitForTitle,
} from './lib/mail-app.mjs';
import { startMailServers } from './lib/mail-servers.mjs';
import { openMessage } from './lib/message-screens.mjs';
import {
  checkedItems, chooseValue, findNode, goBack, openRow, openSettings, receive,
  recordSnapshots, rowRight, tapToolbarImage, waitForBackButton, waitForWindow,
} from './lib/settings-screens.mjs';

// What a secure field is sent instead of its text, whatever its length.
const MASK = '\u2022'.repeat(8);

// `user`'s POP3 account over SSL, listed as `label`, with `password` as given.
function addPopAccount(servers, home, user, label, password) {
  return addAccountByCommand(home, [
    '--pop3', '--host', servers.env.TLS_NAME, '--port', servers.env.POP3S_PORT, '--ssl',
    '--user', user, '--address', `${user}@${servers.env.MAIL_DOMAIN}`, '--name', 'Test User',
    '--label', label, '--smtp-host', servers.env.TLS_NAME,
    '--smtp-port', servers.env.SUBMISSIONS_PORT, '--smtp-ssl', '--smtp-user', user,
  ], password);
}

// A plain message numbered `n`, its date moving on with the number.
function numberedMessage(to, n) {
  const number = String(n).padStart(2, '0');
  const date = new Date(Date.UTC(2026, 10, 2, 8, n)).toUTCString().replace('GMT', '+0000');
  return Buffer.from([
    'From: Dan Batch <dan@localhost>', `To: ${to}`, `Subject: Batch ${number}`, `Date: ${date}`,
    `Message-ID: <batch.${number}@localhost>`, 'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=us-ascii', '', `Number ${number}`, '',
  ].join('\r\n'));
}

// The first line of every row of the message list, read while scrolling through it; only the
// rows in view are drawn.
async function allSubjects(page, count) {
  const table = page.locator('#content .table');
  const subjects = new Map();
  for (let first = 0; first < count; first += 4) {
    await table.evaluate((el, n) => {
      const height = el.querySelector('.row')?.offsetHeight || 44;
      el.scrollTop = n * height;
    }, first);
    await page.locator(`#content .row[data-row="${first}"]`).waitFor({ timeout: WAIT_MS });
    const rows = await page.$$eval('#content .row', (els) => els.map((el) =>
      [Number(el.dataset.row), el.querySelector('.row-line')?.textContent]));
    for (const [index, subject] of rows) subjects.set(index, subject);
  }
  return [...subjects.values()];
}

const servers = startMailServers();
try {
  const cases = {
    // The password is wrong from the start; the receive fails, the password is typed on the
    // account's screen, and the next receive brings the mail.
    'wrong-password': async () => {
      const user = 'alice';
      const password = servers.password(user);
      const wrong = 'wrong-pass-5173';
      const messages = testMessages(`${user}@${servers.env.MAIL_DOMAIN}`);
      servers.purge(user);
      for (const m of messages) servers.deliver(user, m.bytes);
      const app = await startApp(servers, {}, {
        setup: (home) => addPopAccount(servers, home, user, 'Alice POP3', wrong),
      });
      return [app, async ({ page, url, shot }) => {
        // Every window the page got, and those read here.
        const windows = recordSnapshots(page);
        const windowNow = async () => {
          const { window } = await currentWindow(url);
          windows.push(JSON.stringify(window));
          return window;
        };
        await page.goto(url);
        await waitForTitle(page, 'Mailboxes');
        await listRow(page, 'Alice POP3').waitFor({ timeout: WAIT_MS });
        await receive(page);
        await waitForAlert(page, 'Cannot Log In to the Incoming Server');
        await shot('login-refused');
        await tapAlertButton(page, 'OK');

        await openSettings(page);
        await openRow(page, 'Alice POP3');
        const field = row(page, 2, 2).locator('input.field');
        assert.equal(await row(page, 2, 2).locator('.row-text').textContent(), 'Password');
        assert.equal(await field.getAttribute('type'), 'password');
        const id = await field.getAttribute('data-id');
        // A set password shows as the mask, which is all the window holds.
        assert.equal(await field.inputValue(), MASK);
        assert.equal(findNode(await windowNow(), (n) => n.id === id)?.value, MASK);
        await shot('account-masked');

        // Focusing clears the mask on the page only: once the focus has moved on, the password
        // is still set, so the back button (hidden while a required field is empty) stays, and
        // the mask is back.
        await field.focus();
        assert.equal(await field.inputValue(), '');
        const server = row(page, 2, 0).locator('input.field');
        const serverId = await server.getAttribute('data-id');
        await server.focus();
        const moved = await waitForWindow(page, (w) => w.firstResponder === serverId,
          'the server field focused');
        assert.ok(moved.screen.nav.back, 'focusing the password emptied it');
        await page.waitForFunction(([el, mask]) => el.value === mask,
          [await field.elementHandle(), MASK], { timeout: WAIT_MS });
        // Emptied by typing, it is required again.
        await fillField(page, 2, 2, 'Password', 'x');
        await fillField(page, 2, 2, 'Password', '');
        await waitForBackButton(page, false);
        await shot('password-empty');
        await fillField(page, 2, 2, 'Password', password);
        await waitForBackButton(page, true);
        assert.equal(await field.inputValue(), password);
        assert.equal(findNode(await windowNow(), (n) => n.id === id)?.value, MASK);
        await goBack(page, 'Settings');
        await goBack(page, 'Mailboxes');

        await receive(page);
        await waitForRowRight(page, 'Alice POP3', String(messages.length));
        assert.equal(await page.locator('.overlay.alert').count(), 0);
        await openInbox(page, 'Alice POP3', messages.length);
        assert.deepEqual(await listedMessages(page), expectedMessages(messages));
        await shot('received');

        // Saved as typed: the screen opens on the mask again.
        await goBack(page, 'Alice POP3');
        await openSettings(page);
        await openRow(page, 'Alice POP3');
        assert.equal(await row(page, 2, 2).locator('input.field').inputValue(), MASK);
        await windowNow();
        for (const body of windows) {
          assert.ok(!body.includes(password), 'the page was sent the password');
          assert.ok(!body.includes(wrong), 'the page was sent the old password');
        }
      }];
    },

    // 30 messages received; "Show" set to 25 on its list; the next receive keeps the newest 25.
    'max-message': async () => {
      const user = 'bob';
      const address = `${user}@${servers.env.MAIL_DOMAIN}`;
      servers.purge(user);
      for (let n = 1; n <= 30; n++) servers.deliver(user, numberedMessage(address, n));
      const app = await startApp(servers, {}, {
        setup: (home) => addPopAccount(servers, home, user, 'Bob POP3', servers.password(user)),
      });
      return [app, async ({ page, url, shot }) => {
        await page.goto(url);
        await waitForTitle(page, 'Mailboxes');
        await listRow(page, 'Bob POP3').waitFor({ timeout: WAIT_MS });
        await receive(page);
        await waitForRowRight(page, 'Bob POP3', '30');

        await openSettings(page);
        assert.equal(await rowRight(page, 'Show'), '200 Messages');
        await openRow(page, 'Show');
        assert.deepEqual(await checkedItems(page), ['200 Messages']);
        await chooseValue(page, '25 Messages');
        assert.deepEqual(await checkedItems(page), ['25 Messages']);
        await shot('show-25');
        await goBack(page, 'Settings');
        assert.equal(await rowRight(page, 'Show'), '25 Messages');
        await goBack(page, 'Mailboxes');

        await receive(page);
        await waitForRowRight(page, 'Bob POP3', '25');
        await listRow(page, 'Bob POP3').click();
        await waitForTitle(page, 'Bob POP3');
        await waitForRowRight(page, 'Inbox', '25');
        await listRow(page, 'Inbox').click();
        await waitForTitle(page, 'Inbox (25)');
        const list = findNode((await currentWindow(url)).window, (n) => n.kind === 'table');
        assert.equal(list.rowCount, 25);
        const kept = Array.from({ length: 25 },
          (_, i) => `Batch ${String(i + 6).padStart(2, '0')}`);
        assert.deepEqual((await allSubjects(page, 25)).sort(), kept);
        await shot('inbox-trimmed');
      }];
    },

    // A marker and two codes in the reply template; a reply to the one message starts with them.
    'reply-template': async () => {
      const user = 'alice';
      const [lunch] = testMessages(`${user}@${servers.env.MAIL_DOMAIN}`);
      servers.purge(user);
      servers.deliver(user, lunch.bytes);
      const app = await startAppWithImapAccount(servers, user, 'Alice IMAP');
      return [app, async ({ page, url, shot }) => {
        const marker = `Marker ${crypto.randomBytes(4).toString('hex')}`;
        const template = `${marker} about %s:\n%M\n`;
        await page.goto(url);
        await waitForTitle(page, 'Mailboxes');
        await openSettings(page);
        await openRow(page, 'Reply Template');
        const text = page.locator('#content textarea');
        await text.fill(template);
        await waitForWindow(page,
          (w) => findNode(w, (n) => n.kind === 'textView')?.value === template,
          'the template as typed');
        await shot('template-edited');
        await goBack(page, 'Settings');
        // Kept for replies alone.
        await openRow(page, 'Reply Template');
        assert.equal(await text.inputValue(), template);
        await goBack(page, 'Settings');
        await openRow(page, 'New Message Template');
        assert.ok(!(await text.inputValue()).includes(marker), 'the new message template changed');
        await goBack(page, 'Settings');
        await goBack(page, 'Mailboxes');

        await openInbox(page, 'Alice IMAP', 1);
        await openMessage(page, lunch.subject);
        await tapToolbarImage(page, 'tb_icon06.png');
        await page.locator('.overlay.sheet .overlay-button:text-is("Reply")').click();
        await waitForTitle(page, 'Reply');
        await page.waitForFunction((m) => document.querySelector('#content textarea')?.value
          .includes(m), marker, { timeout: WAIT_MS });
        const body = await text.inputValue();
        assert.ok(body.includes(`${marker} about ${lunch.subject}:\n`), JSON.stringify(body));
        assert.ok(body.includes(`> ${lunch.preview}`), JSON.stringify(body));
        await shot('reply-composer');
      }];
    },
  };

  // Every case runs; the test fails at the end with all that failed.
  const failed = [];
  for (const [name, prepare] of Object.entries(cases)) {
    console.log(`--- ${name}`);
    const started = Date.now();
    let shots = 0;
    await prepare().then(([app, body]) => withPage(app, async ({ page, errors, url }) => {
      const shot = (screen) => {
        shots += 1;
        return screenshot(page, `settings-${name}-${String(shots).padStart(2, '0')}-${screen}`);
      };
      await explainFailure(page, app, `settings-${name}`, () => body({ page, url, shot }));
      assert.deepEqual(errors, []);
    })).then(() => {
      console.log(`--- passed: ${name} (${Math.round((Date.now() - started) / 1000)} s)`);
    }, (error) => {
      console.error(`--- FAILED: ${name}: ${error.stack}`);
      failed.push(name);
    });
  }
  assert.deepEqual(failed, [], `failed cases: ${failed.join(', ')}`);
} finally {
  servers.stop();
}

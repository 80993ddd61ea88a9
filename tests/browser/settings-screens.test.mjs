// Every settings screen once, on a home with an IMAP and a POP3 account of the loopback test
// servers: the settings reached from the folder list, its value lists (the mark moves, back
// keeps the choice), a switch, the template editor and its codes, the account's screen (a
// required field emptied hides back), the IMAP and POP3 advanced screens with the mailbox and
// authentication lists, the outgoing servers, the signature, deleting an account, the account
// list's selection item, and the information screen whose mail link opens the composer. Then
// the same home in Japanese: the choices were kept, and the information screen is translated.
// A screenshot of every screen, settings-NN-<screen>.png.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { currentWindow, screenshot, withPage } from './lib/harness.mjs';
import {
  WAIT_MS, addAccountByCommand, explainFailure, fillField, listRow, row, startApp,
  tapBarButton, testMessages, waitForRowRight, waitForTitle,
} from './lib/mail-app.mjs';
import { startMailServers } from './lib/mail-servers.mjs';
import { bodyFrame } from './lib/message-screens.mjs';
import {
  checkedItems, chooseValue, findNode, goBack, localizedStrings, openRow, openSettings,
  setSwitch, waitForBackButton, waitForWindow,
} from './lib/settings-screens.mjs';

const MASK = '\u2022'.repeat(8);
const HELP_ADDRESS = 'help@quilmmail.example';

// The rows on screen as "section text | right", with " ✓" for the marked one.
async function rowsShown(page) {
  return page.$$eval('#content .row', (els) => els.map((el) => {
    const right = el.querySelector('.row-right')?.textContent;
    return `${el.dataset.section} ${el.querySelector('.row-text')?.textContent ?? ''}` +
      (right ? ` | ${right}` : '') + (el.querySelector('.acc-check') ? ' ✓' : '');
  }));
}

const labels = (page) => page.$$eval('#content .row .row-text', (els) =>
  els.map((el) => el.textContent));

async function scrollContent(page, where) {
  await page.locator('#content .table').evaluate((el, bottom) => {
    el.scrollTop = bottom ? el.scrollHeight : 0;
  }, where === 'bottom');
}

// The information screen from the account list: its title, the help page in the frame, and
// its mail link, which opens the composer on top. Ends back on the account list.
async function checkInformation(page, text, heading, shot, suffix) {
  await page.locator('#navleft button.button.info').click();
  await waitForTitle(page, text.InfoView_Title);
  await page.locator(`#navleft .bar-item:has(.bar-title:text-is("${text.Button_Close}"))`)
    .waitFor({ timeout: WAIT_MS });
  const help = await bodyFrame(page);
  await help.locator('h2', { hasText: heading }).waitFor({ timeout: WAIT_MS });
  assert.equal(await help.locator('h1').textContent(), 'QuilmMail');
  await shot(`info-${suffix}`);
  await help.locator('a', { hasText: HELP_ADDRESS }).click();
  await waitForTitle(page, text.NewMessageView_TitleNew);
  const fields = await page.$$eval('#content input.field', (els) => els.map((el) => el.value));
  assert.ok(fields.includes(HELP_ADDRESS), JSON.stringify(fields));
  assert.ok(fields.includes('QuilmMail question'), JSON.stringify(fields));
  await shot(`info-${suffix}-composer`);
  await tapBarButton(page, 'navleft', text.Button_Cancel);
  await waitForTitle(page, text.InfoView_Title);
  await tapBarButton(page, 'navleft', text.Button_Close);
  await waitForTitle(page, text.AccountViewController_Title);
}

const servers = startMailServers();
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quilm-browser-home-'));
try {
  const env = servers.env;
  const alice = `alice@${env.MAIL_DOMAIN}`;
  servers.purge('alice', 'bob');
  const [lunch] = testMessages(alice);
  servers.deliver('alice', lunch.bytes);
  // A mailbox of the server's own, to be chosen as the sent mailbox.
  servers.deliver('alice', testMessages(alice)[2].bytes, 'Archive');
  const smtp = (user) => [
    '--smtp-host', env.TLS_NAME, '--smtp-port', env.SUBMISSIONS_PORT, '--smtp-ssl',
    '--smtp-user', user,
  ];
  addAccountByCommand(home, [
    '--imap', '--host', env.TLS_NAME, '--port', env.IMAPS_PORT, '--ssl', '--user', 'alice',
    '--address', alice, '--name', 'Alice Example', '--label', 'Alice IMAP', ...smtp('alice'),
  ], servers.password('alice'));
  addAccountByCommand(home, [
    '--pop3', '--host', env.TLS_NAME, '--port', env.POP3S_PORT, '--ssl', '--user', 'bob',
    '--address', `bob@${env.MAIL_DOMAIN}`, '--name', 'Bob Example', '--label', 'Bob POP3',
    ...smtp('bob'),
  ], servers.password('bob'));

  let shots = 0;
  const shooter = (page) => (name) => {
    shots += 1;
    return screenshot(page, `settings-${String(shots).padStart(2, '0')}-${name}`);
  };
  const en = localizedStrings('en');
  const ja = localizedStrings('ja');

  const app = await startApp(servers, {}, { home });
  await withPage(app, async ({ page, errors, url }) => {
    const shot = shooter(page);
    await page.goto(url);
    await explainFailure(page, app, 'settings-screens', async () => {
      await waitForTitle(page, 'Mailboxes');
      await listRow(page, 'Bob POP3').waitFor({ timeout: WAIT_MS });
      assert.equal(await page.locator('#navleft button.button.info').count(), 1);
      await shot('account-list');

      // Selection mode: "Settings" opens the one selected account.
      await tapBarButton(page, 'navright', 'Edit');
      const edit = page.locator('#toolbar .bar-item:has(.bar-title:text-is("Settings"))');
      const editEnabled = async (enabled) => page.waitForFunction(([el, on]) => el.disabled !== on,
        [await edit.elementHandle(), enabled], { timeout: WAIT_MS });
      await listRow(page, 'Alice IMAP').click();
      await editEnabled(true);
      await listRow(page, 'Bob POP3').click();
      await editEnabled(false);
      await listRow(page, 'Bob POP3').click();
      await editEnabled(true);
      await shot('account-selection');
      await edit.click();
      await waitForTitle(page, 'Alice IMAP');
      assert.equal(await row(page, 1, 1).locator('input.field').inputValue(), alice);
      await goBack(page, 'Mailboxes');
      await page.locator('#navright .bar-item:has(.bar-title:text-is("Edit"))')
        .waitFor({ timeout: WAIT_MS });

      // The folder list has the gear too; the account is received first, so the server's
      // mailboxes are known.
      await listRow(page, 'Alice IMAP').click();
      await waitForTitle(page, 'Alice IMAP');
      await waitForRowRight(page, 'Inbox', '1');
      await openSettings(page);
      assert.equal(await page.locator('#navleft .bar-item.back').textContent(), 'Alice IMAP');
      assert.deepEqual(await rowsShown(page), [
        '0 Alice IMAP', '0 Bob POP3', '0 Add Account…', '1 Show | 200 Messages',
        '1 Preview | 1 Line', '1 Minimum Font Size | Medium', '1 Show To/Cc Label',
        '1 Ask Before Deleting', '1 New Message Template', '1 Reply Template',
        '1 Forward Template',
      ]);
      await shot('settings');

      // Each value list marks the current value; the mark follows a tap, and back keeps it.
      const lists = [
        ['Show', '200 Messages', '75 Messages', 'show-list'],
        ['Preview', '1 Line', '3 Lines', 'preview-list'],
        ['Minimum Font Size', 'Medium', 'Large', 'font-list'],
      ];
      for (const [label, current, chosen, name] of lists) {
        await openRow(page, label);
        assert.deepEqual(await checkedItems(page), [current]);
        await chooseValue(page, chosen);
        assert.deepEqual(await checkedItems(page), [chosen]);
        await shot(name);
        await goBack(page, 'Settings');
        await page.waitForFunction(([l, v]) => [...document.querySelectorAll('#content .row')]
          .some((r) => r.querySelector('.row-text')?.textContent === l &&
            r.querySelector('.row-right')?.textContent === v), [label, chosen],
        { timeout: WAIT_MS });
      }
      await setSwitch(page, 'Ask Before Deleting', false);

      // The template editor and the codes it offers.
      await openRow(page, 'Forward Template');
      await page.locator('#content textarea').waitFor({ timeout: WAIT_MS });
      await shot('template-editor');
      await page.locator('#navright button.button.info').click();
      await waitForTitle(page, 'Codes');
      const codes = Array.from({ length: 13 },
        (_, i) => en[`MessageTemplateView_Help${String(i + 1).padStart(2, '0')}`]);
      assert.deepEqual(await labels(page), codes);
      await shot('template-codes');
      await tapBarButton(page, 'navright', 'Close');
      await waitForTitle(page, 'Forward Template');
      await goBack(page, 'Settings');

      // The IMAP account's screen; a required field emptied keeps it open.
      await openRow(page, 'Alice IMAP');
      assert.deepEqual(await labels(page), [
        'Account', 'Name', 'Address', 'Description', 'Server', 'User Name', 'Password',
        'Advanced', 'Outgoing Servers', 'Always Bcc Myself', 'Signature', '',
      ]);
      assert.equal(await row(page, 2, 2).locator('input.field').inputValue(), MASK);
      await shot('account-settings');
      await fillField(page, 1, 1, 'Address', '');
      await waitForBackButton(page, false);
      await fillField(page, 1, 1, 'Address', alice);
      await waitForBackButton(page, true);
      await scrollContent(page, 'bottom');
      await shot('account-settings-bottom');
      await scrollContent(page, 'top');

      // Advanced: the mailboxes for drafts, sent and deleted mail, as the server named them.
      await openRow(page, 'Advanced');
      assert.deepEqual(await rowsShown(page), [
        '0 Drafts Mailbox | Drafts', '0 Sent Mailbox | Sent', '0 Deleted Mailbox | Trash',
        '1 Use SSL', '1 Authentication | Password', '1 IMAP Path Prefix', '1 Server Port',
      ]);
      await shot('imap-advanced');
      await openRow(page, 'Sent Mailbox');
      assert.deepEqual(await page.$$eval('#content .table-header', (els) =>
        els.map((el) => el.textContent)), ['On My Phone', 'On the Server']);
      const mailboxes = await rowsShown(page);
      assert.deepEqual(mailboxes.filter((r) => r.endsWith('✓')), ['1 Sent ✓']);
      assert.ok(mailboxes.includes('1 Archive'), JSON.stringify(mailboxes));
      await shot('mailbox-list');
      await chooseValue(page, 'Archive');
      await goBack(page, 'Advanced');
      await listRow(page, 'Sent Mailbox').locator('.row-right:text-is("Archive")')
        .waitFor({ timeout: WAIT_MS });
      await openRow(page, 'Authentication');
      assert.deepEqual(await rowsShown(page), ['0 CRAM-MD5', '0 DIGEST-MD5', '0 Password ✓']);
      await shot('authentication-list');
      await goBack(page, 'Advanced');
      await goBack(page, 'Alice IMAP');
      // Kept once the screen was left.
      await openRow(page, 'Advanced');
      assert.equal(await listRow(page, 'Sent Mailbox').locator('.row-right').textContent(),
        'Archive');
      await goBack(page, 'Alice IMAP');

      // The outgoing servers and the one the account sends with.
      await openRow(page, 'Outgoing Servers');
      assert.deepEqual((await rowsShown(page)).filter((r) => r.startsWith('0 ')),
        [`0 ${env.TLS_NAME} | On`]);
      await shot('outgoing-servers');
      await page.locator('#content .row[data-section="0"][data-row="0"]').click();
      await waitForTitle(page, env.TLS_NAME);
      assert.deepEqual(await labels(page), [
        'Server', 'Host Name', 'User Name', 'Password', 'Use SSL', 'Authentication',
        'Server Port',
      ]);
      const smtpPassword = row(page, 1, 2).locator('input.field');
      assert.equal(await smtpPassword.inputValue(), MASK);
      const smtpWindow = JSON.stringify((await currentWindow(url)).window);
      assert.ok(!smtpWindow.includes(servers.password('alice')), 'the page got the password');
      await shot('outgoing-server');
      await goBack(page, 'Outgoing Servers');
      await goBack(page, 'Alice IMAP');

      // The signature: kept when left, emptied by Delete.
      const signature = 'Alice, from the signature screen';
      await openRow(page, 'Signature');
      const text = page.locator('#content textarea');
      await text.fill(signature);
      await waitForWindow(page,
        (w) => findNode(w, (n) => n.kind === 'textView')?.value === signature,
        'the signature as typed');
      await goBack(page, 'Alice IMAP');
      await openRow(page, 'Signature');
      assert.equal(await text.inputValue(), signature);
      await shot('signature');
      await tapBarButton(page, 'navright', 'Delete');
      await page.waitForFunction(() => document.querySelector('#content textarea')?.value === '',
        null, { timeout: WAIT_MS });
      await goBack(page, 'Alice IMAP');
      await openRow(page, 'Signature');
      assert.equal(await text.inputValue(), '');
      await goBack(page, 'Alice IMAP');
      await goBack(page, 'Settings');

      // The POP3 account: its advanced screen has no mailboxes; then it is deleted.
      await openRow(page, 'Bob POP3');
      assert.equal(await page.locator('#content .table-header').first().textContent(),
        'POP Account Information');
      await openRow(page, 'Advanced');
      assert.deepEqual(await labels(page), ['Use SSL', 'Authentication', 'Server Port']);
      assert.equal(await row(page, 0, 2).locator('input.field').inputValue(), env.POP3S_PORT);
      await shot('pop-advanced');
      await goBack(page, 'Bob POP3');
      await page.locator('#content button.button:has(.button-title:text-is("Delete Account"))')
        .click();
      await page.locator('.overlay.sheet .overlay-button:text-is("Delete Account")').click();
      await waitForTitle(page, 'Settings');
      await page.waitForFunction(() => ![...document.querySelectorAll('#content .row-text')]
        .some((el) => el.textContent === 'Bob POP3'), null, { timeout: WAIT_MS });
      assert.deepEqual((await rowsShown(page)).filter((r) => r.startsWith('0 ')),
        ['0 Alice IMAP', '0 Add Account…']);
      await goBack(page, 'Alice IMAP');
      await goBack(page, 'Mailboxes');
      assert.deepEqual(await labels(page), ['Alice IMAP']);

      await checkInformation(page, en, 'Changing settings', shot, 'en');
      assert.deepEqual(errors, []);
    });
  });

  // The same home in Japanese: what was chosen above is shown in the other language.
  const japanese = await startApp(servers, {}, { home, env: { LANG: 'ja_JP.UTF-8' } });
  await withPage(japanese, async ({ page, errors, url }) => {
    const shot = shooter(page);
    await page.goto(url);
    await explainFailure(page, japanese, 'settings-screens-ja', async () => {
      // The run above ended on the account list, which is where this one must start. A screen
      // restored in its place is closed to check the rest, and reported at the end.
      await page.waitForFunction((titles) => titles.includes(
        document.getElementById('title').textContent), [
        ja.AccountViewController_Title, ja.InfoView_Title], { timeout: WAIT_MS });
      const firstScreen = await page.locator('#title').textContent();
      if (firstScreen === ja.InfoView_Title) {
        await shot('restart-ja');
        await tapBarButton(page, 'navleft', ja.Button_Close);
      }
      await waitForTitle(page, ja.AccountViewController_Title);
      await listRow(page, 'Alice IMAP').waitFor({ timeout: WAIT_MS });
      await openSettings(page, ja.SettingTopView_Title);
      const shown = await rowsShown(page);
      for (const [key, value] of [
        ['SettingTopView_NumberOfMessage',
          ja.SettingTopView_NumberOfMessageValue.replace('%d', '75')],
        ['SettingTopView_Preview', ja.SettingTopView_Preview3],
        ['SettingTopView_MinimumFont', ja.SettingTopView_MinimumFont3],
      ]) {
        assert.ok(shown.includes(`1 ${ja[key]} | ${value}`), `${key}: ${JSON.stringify(shown)}`);
      }
      const deleteAlert = await listRow(page, ja.SettingTopView_DeleteAlert).locator('.switch')
        .getAttribute('data-id');
      assert.equal(findNode((await currentWindow(url)).window, (n) => n.id === deleteAlert)?.on,
        false);
      await shot('settings-ja');
      await goBack(page, ja.AccountViewController_Title);
      await checkInformation(page, ja, '設定を変える', shot, 'ja');
      assert.deepEqual(errors, []);
      assert.equal(firstScreen, ja.AccountViewController_Title,
        'the information screen, closed before the restart, came back');
    });
  });
} finally {
  fs.rmSync(home, { recursive: true, force: true });
  servers.stop();
}

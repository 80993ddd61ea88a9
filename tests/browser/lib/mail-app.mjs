// The application itself (`quilmmail serve`) for the browser tests: a fresh home per run, the
// wizard's well-known ports mapped to the test servers, and the steps a person takes on the
// page (alerts, form fields, rows).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, currentWindow, screenshot, startServer } from './harness.mjs';

export const quilmmail = process.env.QUILM_BINARY || path.join(buildDir, 'quilmmail');

// Every wait on the page is bounded; a receive from loopback servers takes a few seconds.
export const WAIT_MS = 30000;

// The ports the wizard tries, as the servers serve them. `overrides` point one well-known
// port elsewhere, e.g. the secure POP3 port at a server that speaks no TLS.
export function wizardPorts(env, overrides = {}) {
  const ports = {
    995: env.POP3S_PORT, 110: env.POP3_PORT, 993: env.IMAPS_PORT, 143: env.IMAP_PORT,
    465: env.SUBMISSIONS_PORT, 587: env.SUBMISSION_PORT, 25: env.SUBMISSION_PORT,
    ...overrides,
  };
  return Object.entries(ports).map(([from, to]) => `${from}=${to}`).join(',');
}

// Starts `quilmmail serve` on a new, empty home; stop() also removes the home. `setup(home)`
// runs first, while no other process uses the home. `env` adds to or replaces the
// environment (LANG=ja_JP.UTF-8 for the Japanese screens). `home` starts on an existing home
// instead, e.g. one a previous run wrote to, which stop() then leaves to its owner.
export async function startApp(servers, overrides = {}, { setup, env = {}, home: given } = {}) {
  assert.ok(fs.existsSync(quilmmail), `${quilmmail} is missing: build the quilmmail target`);
  const home = given || fs.mkdtempSync(path.join(os.tmpdir(), 'quilm-browser-home-'));
  const removeHome = () => {
    if (!given) fs.rmSync(home, { recursive: true, force: true });
  };
  let app;
  try {
    if (setup) setup(home);
    app = await startServer(quilmmail, ['--home', home, 'serve', '--port', '0'], {
      env: {
        QUILM_WIZARD_PORTS: wizardPorts(servers.env, overrides),
        QUILM_CA_FILE: servers.env.CA_FILE,
        LANG: 'en_US.UTF-8',
        ...env,
      },
    });
  } catch (error) {
    removeHome();
    throw error;
  }
  const stop = app.stop;
  app.stop = async () => {
    const code = await stop();
    removeHome();
    return code;
  };
  app.home = home;
  return app;
}

// Adds an account to `home` through the command line, with its outgoing server; `args` are
// the options of `account add` before the passwords, which go through standard input.
export function addAccountByCommand(home, args, password) {
  const result = spawnSync(quilmmail, ['--home', home, 'account', 'add', ...args], {
    input: `${password}\n${password}\n`, encoding: 'utf8', timeout: 30000,
  });
  assert.equal(result.status, 0, `account add failed: ${result.stderr}`);
  return result.stdout.trim();
}

// Starts the application on a home that already has `user`'s IMAP account over SSL, listed as
// `label`, with the submission server as its outgoing server.
export function startAppWithImapAccount(servers, user, label) {
  const address = `${user}@${servers.env.MAIL_DOMAIN}`;
  return startApp(servers, {}, {
    setup: (home) => addAccountByCommand(home, [
      '--imap', '--host', servers.env.TLS_NAME, '--port', servers.env.IMAPS_PORT, '--ssl',
      '--user', user, '--address', address, '--name', 'Alice Example', '--label', label,
      '--smtp-host', servers.env.TLS_NAME, '--smtp-port', servers.env.SUBMISSIONS_PORT,
      '--smtp-ssl', '--smtp-user', user,
    ], servers.password(user)),
  });
}

// ---- the page -------------------------------------------------------------------------------

export async function waitForTitle(page, text) {
  await page.waitForFunction((want) => document.getElementById('title').textContent === want,
    text, { timeout: WAIT_MS });
}

// The alert on top, once it shows `titleText` (and `message`, when given).
export async function waitForAlert(page, titleText, message) {
  const alert = page.locator('.overlay.alert.top');
  await alert.locator('.overlay-title', { hasText: titleText }).waitFor({ timeout: WAIT_MS });
  assert.equal(await alert.locator('.overlay-title').textContent(), titleText);
  if (message !== undefined) {
    assert.equal(await alert.locator('.overlay-message').textContent(), message);
  }
  return alert;
}

// The texts of whatever alert is up; null when none is.
export async function currentAlert(page) {
  const alert = page.locator('.overlay.alert.top');
  if (!(await alert.count())) return null;
  return {
    title: await alert.locator('.overlay-title').textContent().catch(() => null),
    message: await alert.locator('.overlay-message').textContent().catch(() => null),
  };
}

export async function tapAlertButton(page, buttonTitle) {
  const alert = page.locator('.overlay.alert.top');
  const before = await alert.getAttribute('data-signature');
  await alert.locator(`.overlay-button:text-is("${buttonTitle}")`).click();
  // The tapped alert goes; another may take its place.
  await page.waitForFunction((signature) => {
    const top = document.querySelector('.overlay.alert.top');
    return !top || top.dataset.signature !== signature;
  }, before, { timeout: WAIT_MS });
}

export const row = (page, section, index) =>
  page.locator(`#content .row[data-section="${section}"][data-row="${index}"]`);

function findNode(node, id) {
  if (!node || typeof node !== 'object') return null;
  if (node.id === id && node.kind === 'field') return node;
  for (const value of Object.values(node)) {
    const found = findNode(value, id);
    if (found) return found;
  }
  return null;
}

// Types into the form field of a row, after checking the row is the one labelled `label`, and
// waits until the application has the text and the page has drawn a window made after it: a
// window from before would move the focus back to the previous field while the next is typed.
export async function fillField(page, section, index, label, value) {
  const target = row(page, section, index);
  await target.waitFor({ timeout: WAIT_MS });
  assert.equal(await target.locator('.row-text').textContent(), label);
  const input = target.locator('input.field');
  await input.fill(value);
  const id = await input.getAttribute('data-id');
  const secure = (await input.getAttribute('type')) === 'password';
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const { version, window } = await currentWindow(page.url());
    const node = findNode(window, id);
    if (window.firstResponder === id && node && (secure || node.value === value)) {
      await page.waitForFunction((v) => Number(document.body.dataset.version || 0) >= v,
        version, { timeout: WAIT_MS });
      return;
    }
    assert.ok(Date.now() < deadline, `the application never took "${label}"`);
    await new Promise((resolve) => { setTimeout(resolve, 50); });
  }
}

export async function fieldValue(page, section, index) {
  return row(page, section, index).locator('input.field').inputValue();
}

export async function tapBarButton(page, side, buttonTitle) {
  const button = page.locator(`#${side} .bar-item:has(.bar-title:text-is("${buttonTitle}"))`);
  await button.waitFor({ timeout: WAIT_MS });
  await page.waitForFunction((el) => !el.disabled, await button.elementHandle(), {
    timeout: WAIT_MS,
  });
  await button.click();
}

// The row of a plain list whose main text is `text`.
export const listRow = (page, text) =>
  page.locator('#content .row').filter({ has: page.locator(`.row-text:text-is("${text}")`) });

// Waits until the row of `text` shows `right` at its right (an unread count).
export async function waitForRowRight(page, text, right) {
  await page.waitForFunction(([want, count]) => [...document.querySelectorAll('#content .row')]
    .some((r) => r.querySelector('.row-text')?.textContent === want &&
      r.querySelector('.row-right')?.textContent === count), [text, right], { timeout: WAIT_MS });
}

// ---- mail -----------------------------------------------------------------------------------

// "日本語のテスト" in ISO-2022-JP, written out byte by byte so the fixture does not depend on an
// encoder; the decoder check below keeps it honest.
const JAPANESE = '日本語のテスト';
const JAPANESE_JIS = Buffer.from([
  0x1b, 0x24, 0x42, 0x46, 0x7c, 0x4b, 0x5c, 0x38, 0x6c, 0x24, 0x4e, 0x25, 0x46, 0x25, 0x39,
  0x25, 0x48, 0x1b, 0x28, 0x42,
]);
assert.equal(new TextDecoder('iso-2022-jp').decode(JAPANESE_JIS), JAPANESE);

function message(headers, body) {
  const head = Object.entries(headers).map(([name, value]) => `${name}: ${value}`);
  return Buffer.concat([
    Buffer.from([...head, 'MIME-Version: 1.0', '', ''].join('\r\n')),
    Buffer.isBuffer(body) ? body : Buffer.from(body),
  ]);
}

// Three messages for `to`, each with the subject and preview the message list must show.
export function testMessages(to) {
  return [
    {
      subject: 'Lunch on Friday',
      preview: 'Shall we meet at noon?',
      bytes: message({
        From: 'Bob Sender <bob@localhost>', To: to, Subject: 'Lunch on Friday',
        Date: 'Mon, 07 Dec 2026 09:15:00 +0000', 'Message-ID': '<lunch.1@localhost>',
        'Content-Type': 'text/plain; charset=us-ascii',
      }, 'Shall we meet at noon?\r\n'),
    },
    {
      subject: JAPANESE,
      preview: JAPANESE,
      bytes: message({
        From: 'Taro Yamada <taro@localhost>', To: to,
        Subject: `=?ISO-2022-JP?B?${JAPANESE_JIS.toString('base64')}?=`,
        Date: 'Tue, 08 Dec 2026 10:30:00 +0900', 'Message-ID': '<jis.2@localhost>',
        'Content-Type': 'text/plain; charset=ISO-2022-JP',
        'Content-Transfer-Encoding': '7bit',
      }, Buffer.concat([JAPANESE_JIS, Buffer.from('\r\n')])),
    },
    {
      subject: 'Grüße aus Köln',
      preview: 'Viele Grüße',
      bytes: message({
        From: 'Carol Writer <carol@localhost>', To: to,
        Subject: '=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=',
        Date: 'Wed, 09 Dec 2026 18:45:00 +0100', 'Message-ID': '<koeln.3@localhost>',
        'Content-Type': 'text/plain; charset=utf-8', 'Content-Transfer-Encoding': '8bit',
      }, 'Viele Grüße\r\n'),
    },
  ];
}

// ---- the account wizard ---------------------------------------------------------------------

export const NO_ACCOUNT = 'There are no accounts yet. Would you like to add one now?';
export const READY = 'The account is ready to use.';

// From the account list's no-account alert through step 1 to step 2 of the wizard.
export async function openWizard(page, account, { shot } = {}) {
  await waitForTitle(page, 'Mailboxes');
  await waitForAlert(page, 'Confirm', NO_ACCOUNT);
  assert.equal(await page.locator('#content .row').count(), 0, 'an empty home lists accounts');
  await shot?.('no-account-alert');
  await tapAlertButton(page, 'Yes');

  await waitForTitle(page, 'New Account');
  await fillField(page, 0, 0, 'Name', account.name);
  await fillField(page, 0, 1, 'Address', account.address);
  await fillField(page, 0, 2, 'Password', account.password);
  // Leaving the address fills the empty description with it.
  await page.waitForFunction((address) => document.querySelector(
    '#content .row[data-section="0"][data-row="3"] input.field')?.value === address,
  account.address, { timeout: WAIT_MS });
  await fillField(page, 0, 3, 'Description', account.description);
  await shot?.('wizard-step1');
  await tapBarButton(page, 'navright', 'Next');

  await page.locator('#content .segmented').waitFor({ timeout: WAIT_MS });
  await page.locator('#prompt', { hasText: 'Enter your account details' }).waitFor();
  // Step 2 starts from what step 1 knew: the address, and the user name and server taken
  // from it.
  assert.equal(await fieldValue(page, 1, 0), account.name);
  assert.equal(await fieldValue(page, 1, 1), account.address);
  assert.equal(await fieldValue(page, 1, 2), account.description);
  const [user, domain] = account.address.split('@');
  assert.equal(await fieldValue(page, 2, 0), `imap.${domain}`);
  assert.equal(await fieldValue(page, 2, 1), user);
}

// Step 2: protocol, servers and user, then Save. `answers` are the questions the probes are
// expected to ask, in order, as [words of the message, button]; the run ends with the alert
// `end` ({title, message}, or {title} alone), which is returned still open.
export async function saveWizard(page, settings, { answers = [], end, shot } = {}) {
  const segment = page.locator(`#content .segment:text-is("${settings.protocol}")`);
  await segment.click();
  await page.locator(`#content .segment.selected:text-is("${settings.protocol}")`)
    .waitFor({ timeout: WAIT_MS });
  if (settings.protocol === 'POP3') {
    // Switching protocol renames a server named after the other one.
    await page.waitForFunction(() => document.querySelector(
      '#content .row[data-section="2"][data-row="0"] input.field')?.value.startsWith('pop.'),
    null, { timeout: WAIT_MS });
  }
  await fillField(page, 2, 0, 'Server', settings.host);
  await fillField(page, 2, 1, 'User Name', settings.user);
  await fillField(page, 2, 2, 'Password', settings.password);
  await fillField(page, 3, 0, 'Server', settings.smtpHost);
  if (shot) {
    const table = page.locator('#content .table');
    await table.evaluate((el) => { el.scrollTop = 0; });
    await shot('wizard-step2');
    await table.evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await shot('wizard-step2-servers');
    await table.evaluate((el) => { el.scrollTop = 0; });
  }
  await tapBarButton(page, 'navright', 'Save');

  const asked = [];
  // One alert per expected question, then the last one; anything else fails with its text.
  for (let step = 0; step <= answers.length; step++) {
    await page.locator('.overlay.alert.top .overlay-title').waitFor({ timeout: WAIT_MS });
    const alert = await currentAlert(page);
    if (step === answers.length) {
      // An alert whose message is the server's own words is checked by its title.
      const seen = end.message === undefined ? { title: alert.title } : alert;
      assert.deepEqual(seen, end, `after answering ${JSON.stringify(asked)}`);
      await shot?.('wizard-result');
      return alert;
    }
    const [words, button] = answers[step];
    assert.ok(alert.message?.includes(words),
      `question ${step + 1}: expected "${words}", the page shows ${JSON.stringify(alert)}`);
    await shot?.(`wizard-question-${step + 1}`);
    asked.push(alert.message);
    await tapAlertButton(page, button);
  }
  throw new Error('unreachable');
}

// The account list shows `description`; tapping it opens its folders and receives. Resolves
// once the inbox counts `count` unread messages.
export async function openInbox(page, description, count, { shot } = {}) {
  await waitForTitle(page, 'Mailboxes');
  await listRow(page, description).waitFor({ timeout: WAIT_MS });
  assert.equal(await page.locator('#content .row').count(), 1);
  await shot?.('account-list');
  await listRow(page, description).click();
  await waitForTitle(page, description);
  await listRow(page, 'Inbox').waitFor({ timeout: WAIT_MS });
  await waitForRowRight(page, 'Inbox', String(count));
  await shot?.('folders');
  await listRow(page, 'Inbox').click();
  await page.waitForFunction((n) => document.querySelectorAll('#content .row').length === n,
    count, { timeout: WAIT_MS });
}

// The message list as [subject, preview] pairs (the lines under the sender), sorted. The stored
// preview keeps the body's last line break, which the page shows as white space.
export async function listedMessages(page) {
  const lines = await page.$$eval('#content .row', (rows) => rows.map((r) => {
    const [subject, preview] = [...r.querySelectorAll('.row-line')].map((l) => l.textContent);
    return [subject, preview?.trimEnd()];
  }));
  return lines.sort();
}

export const expectedMessages = (messages) => messages.map((m) => [m.subject, m.preview]).sort();

// Runs `body`; on failure keeps a screenshot `<name>-failure` and adds what the page and the
// application said to the error.
export async function explainFailure(page, app, name, body) {
  try {
    await body();
  } catch (error) {
    const file = await screenshot(page, `${name}-failure`).catch(() => null);
    const prompt = await page.textContent('#prompt').catch(() => null);
    const toolbar = await page.textContent('#toolbar').catch(() => null);
    console.error(`${name} failed\nscreen: ${file}\nprompt: ${prompt}\ntoolbar: ${toolbar}` +
      `\n--- application stderr ---\n${app.stderr().slice(-4000)}`);
    throw error;
  }
}

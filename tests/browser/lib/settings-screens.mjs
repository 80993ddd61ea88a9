// Steps on the settings screens: the gear and update buttons, rows that open a screen or carry
// a value, check-mark lists, switches, the back button, and what the page was sent.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { currentWindow, sourceDir } from './harness.mjs';
import { WAIT_MS, listRow, waitForTitle } from './mail-app.mjs';

// The application's own texts of `language` ("en", "ja") by key, so the Japanese screens are
// checked against what the application is meant to show.
export function localizedStrings(language) {
  const file = path.join(sourceDir, 'resources', `${language}.lproj`, 'Localizable.strings');
  const strings = {};
  const entry = /^\s*"((?:[^"\\]|\\.)*)"\s*=\s*"((?:[^"\\]|\\.)*)"\s*;/;
  const unescape = (text) => text.replace(/\\(.)/g, (_, c) => ({ n: '\n', t: '\t' })[c] ?? c);
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const match = line.match(entry);
    if (match) strings[unescape(match[1])] = unescape(match[2]);
  }
  return strings;
}

export async function tapToolbarImage(page, image) {
  const button = page.locator(`#toolbar .bar-item:has(img[src$="${image}"])`);
  await button.waitFor({ timeout: WAIT_MS });
  await page.waitForFunction((el) => !el.disabled, await button.elementHandle(), {
    timeout: WAIT_MS,
  });
  await button.click();
}

// The gear of the account and folder lists.
export async function openSettings(page, title = 'Settings') {
  await tapToolbarImage(page, 'tb_icon04.png');
  await waitForTitle(page, title);
}

// The update button of the account and folder lists.
export const receive = (page) => tapToolbarImage(page, 'tb_icon01.png');

export async function goBack(page, title) {
  await page.locator('#navleft .bar-item.back').click();
  await waitForTitle(page, title);
}

// Taps the row labelled `label` and waits for the screen it opens.
export async function openRow(page, label, title = label) {
  await listRow(page, label).click();
  await waitForTitle(page, title);
}

export async function rowRight(page, label) {
  return listRow(page, label).locator('.row-right').textContent();
}

// The labels of the rows that carry a check mark.
export async function checkedItems(page) {
  return page.$$eval('#content .row:has(.acc-check) .row-text', (els) =>
    els.map((el) => el.textContent));
}

// Taps the row `label` of a value list and waits until the mark has moved there.
export async function chooseValue(page, label) {
  await listRow(page, label).click();
  await page.locator('#content .row:has(.acc-check)', {
    has: page.locator(`.row-text:text-is("${label}")`),
  }).waitFor({ timeout: WAIT_MS });
}

// The first node of the window for which `matches` holds.
export function findNode(node, matches) {
  if (!node || typeof node !== 'object') return null;
  if (!Array.isArray(node) && matches(node)) return node;
  for (const value of Object.values(node)) {
    const found = findNode(value, matches);
    if (found) return found;
  }
  return null;
}

// Waits until the application's window satisfies `condition`; returns that window.
export async function waitForWindow(page, condition, what) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const { window } = await currentWindow(page.url());
    if (condition(window)) return window;
    assert.ok(Date.now() < deadline, `the application never showed ${what}`);
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
}

// Flips the switch of row `label` and waits until the application holds `on`.
export async function setSwitch(page, label, on) {
  const control = listRow(page, label).locator('.switch');
  const id = await control.getAttribute('data-id');
  if ((await control.locator('input').isChecked()) !== on) await control.click();
  await waitForWindow(page, (w) => findNode(w, (n) => n.id === id)?.on === on,
    `"${label}" ${on ? 'on' : 'off'}`);
}

export const backButton = (page) => page.locator('#navleft .bar-item.back');

// Waits until the back button is drawn (`shown`) or gone.
export async function waitForBackButton(page, shown) {
  await backButton(page).waitFor({ state: shown ? 'visible' : 'detached', timeout: WAIT_MS });
}

// Every window the page receives, as sent, to check what never reaches it.
export function recordSnapshots(page) {
  const bodies = [];
  page.on('response', async (response) => {
    if (!new URL(response.url()).pathname.endsWith('/snapshot')) return;
    // A poll cut short by a new page or the end has no body.
    const text = await response.text().catch(() => null);
    if (text !== null) bodies.push(text);
  });
  return bodies;
}

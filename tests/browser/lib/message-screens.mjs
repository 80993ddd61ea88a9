// Steps on the message and attachment screens: open a message from the list, reach the frame a
// body or an attachment is drawn in, tap an attachment, go back.
import { WAIT_MS } from './mail-app.mjs';

// The message list's row for `subject` (the first line under the sender).
export const messageRow = (page, subject) => page.locator('#content .row')
  .filter({ has: page.locator(`.row-line:text-is("${subject}")`) });

export async function waitForTitleMatching(page, pattern) {
  await page.waitForFunction((source) => new RegExp(source)
    .test(document.getElementById('title').textContent), pattern.source, { timeout: WAIT_MS });
}

export async function openMessage(page, subject) {
  await messageRow(page, subject).click();
  await waitForTitleMatching(page, /^\d+\/\d+$/);
  await page.locator('#content .look-subject', { hasText: subject }).waitFor({ timeout: WAIT_MS });
}

// The frame of the visible web view, once its document has loaded.
export async function bodyFrame(page) {
  const element = page.locator('#content iframe.web:visible').first();
  await element.waitFor({ timeout: WAIT_MS });
  await page.waitForFunction((el) => /(^|\/)frame\/[0-9a-f]+$/.test(el.getAttribute('src') || ''),
    await element.elementHandle(), { timeout: WAIT_MS });
  const frame = await (await element.elementHandle()).contentFrame();
  await frame.waitForLoadState('load', { timeout: WAIT_MS });
  return frame;
}

export async function frameText(frame) {
  return frame.locator('body').innerText();
}

// Taps the attachment button named `name` as a finger would: pressed and released at once.
export async function tapAttachment(page, name) {
  await page.locator('#content .look-header-values .button', { hasText: name }).click();
}

export async function backTo(page, titlePattern) {
  await page.locator('#navleft .bar-item.back').click();
  await waitForTitleMatching(page, titlePattern);
}

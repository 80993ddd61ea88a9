// Shared pieces of the browser tests: start a program that prints "URL: <url>", open its page
// in Debian's Chromium, collect console errors, keep screenshots, and send raw HTTP requests.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.QUILM_SOURCE_DIR || path.resolve(here, '..', '..', '..');
export const buildDir = process.env.QUILM_BUILD_DIR || path.join(sourceDir, 'build-test');
export const artifactsDir =
  process.env.QUILM_ARTIFACTS || path.join(sourceDir, 'build-test', 'browser-artifacts');
const chromiumPath = process.env.QUILM_CHROMIUM || '/usr/bin/chromium';

// Starts `command` and resolves once it prints its URL line; the process is ended by stop().
export function startServer(command, args = [], { env = {}, timeoutMs = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    let settled = false;
    const timer = setTimeout(() => finish(new Error(`${command} printed no URL line`)), timeoutMs);
    function finish(error, url) {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (error) {
        child.kill('SIGTERM');
        error.message += stderr ? `\n--- stderr ---\n${stderr}` : '';
        reject(error);
        return;
      }
      resolve({
        url,
        output: () => stdout,
        process: child,
        stderr: () => stderr,
        stop: () => new Promise((done) => {
          if (child.exitCode !== null || child.signalCode !== null) return done(child.exitCode);
          const force = setTimeout(() => child.kill('SIGKILL'), 10000);
          child.once('exit', (code) => { clearTimeout(force); done(code); });
          child.kill('SIGTERM');
        }),
      });
    }
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const match = stdout.match(/^URL: (http:\/\/\S+)$/m);
      if (match) finish(null, match[1]);
    });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('error', (error) => finish(error));
    child.on('exit', (code, signal) =>
      finish(new Error(`${command} ended (${signal || code}) before printing its URL`)));
  });
}

export async function launchBrowser() {
  if (!fs.existsSync(chromiumPath)) {
    throw new Error(`${chromiumPath} is missing: run scripts/setup`);
  }
  return chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
}

// Everything the page reports as an error: console errors, uncaught exceptions, failed loads.
export function watchErrors(page) {
  const errors = [];
  // The access token stays out of test logs.
  const redact = (text) => text.replace(/\/s\/[0-9a-f]{32}/g, '/s/…');
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(redact(`console: ${message.text()}`));
  });
  page.on('pageerror', (error) => errors.push(redact(`exception: ${error.message}`)));
  page.on('requestfailed', (request) => {
    // A long poll cut short by the page closing is not an error of the page, nor is a link
    // tapped in a web view, which the server answers with 204 to keep the frame in place, nor a
    // frame's load that the browser abandoned because the screen replaced or removed the frame.
    const pathname = new URL(request.url()).pathname;
    const abandonedFrame = /\/frame\//.test(pathname)
      && request.failure()?.errorText === 'net::ERR_ABORTED';
    if (!pathname.endsWith('/snapshot') && !pathname.endsWith('/link') && !abandonedFrame) {
      errors.push(redact(`request failed: ${pathname} (${request.failure()?.errorText})`));
    }
  });
  return errors;
}

export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, `${name}.png`);
  const phone = await page.$('#phone');
  await (phone || page).screenshot({ path: file });
  return file;
}

// One raw HTTP request, with whatever Host and Origin the test wants to send.
export function request(url, { method = 'GET', headers = {}, body } = {}) {
  const target = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: target.hostname,
      port: target.port,
      path: target.pathname + target.search,
      method,
      // A length, not chunks: the server takes no chunked bodies.
      headers: {
        ...(body ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } : {}),
        ...headers,
      },
      setHost: !('Host' in headers),
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

// The current window as the page would receive it.
export async function currentWindow(url) {
  const res = await request(new URL('snapshot?after=0', url).href);
  if (res.status !== 200) throw new Error(`snapshot: HTTP ${res.status}`);
  return JSON.parse(res.body);
}

// Runs the test body with a started server and browser page, and always cleans up.
export async function withPage(server, body) {
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 440, height: 700 } });
    const page = await context.newPage();
    const errors = watchErrors(page);
    await body({ page, errors, url: server.url });
  } finally {
    await browser.close();
    await server.stop();
  }
}

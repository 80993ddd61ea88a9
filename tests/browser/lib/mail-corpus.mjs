// Messages for the reading and writing tests, built as a mailer would send them: a photo, an
// HTML page that tries to run script and load remote content, an HTML-only message, a forwarded
// message with its own attachment, and a Japanese one.
import assert from 'node:assert/strict';
import zlib from 'node:zlib';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// A width × height PNG of three colour bands, so a screenshot shows it was decoded.
export function stripedPng(width = 120, height = 60) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per sample
  header[9] = 2; // RGB
  const bands = [[0xd9, 0x48, 0x3b], [0xf2, 0xc1, 0x4e], [0x2e, 0x86, 0xc1]];
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const [r, g, b] = bands[Math.min(2, Math.floor((y * 3) / height))];
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) raw.set([r, g, b], row + 1 + x * 3);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

const base64Lines = (bytes) => bytes.toString('base64').replace(/.{76}/g, '$&\r\n');

function mail(headers, body) {
  const head = Object.entries(headers).map(([name, value]) => `${name}: ${value}`);
  return Buffer.from([...head, 'MIME-Version: 1.0', '', body].join('\r\n'));
}

// Where a script that ran would report: nothing listens there, the request itself is the sign.
export const SCRIPT_BEACON = 'http://127.0.0.1:9/script-ran';
export const ONERROR_BEACON = 'http://127.0.0.1:9/onerror-ran';

const HOSTILE_HTML = '<html><head><title>Page</title></head><body>' +
  '<p id="words">Plain words stay visible.</p>' +
  `<script>console.log('script-ran'); fetch('${SCRIPT_BEACON}');</script>` +
  `<img src="http://127.0.0.1:9/remote.png" onerror="console.log('onerror-ran'); ` +
  `fetch('${ONERROR_BEACON}')">` +
  '<p><a href="https://example.org/docs">the docs</a></p></body></html>';

export function readingCorpus(address) {
  const from = `Alice Example <${address}>`;
  const date = (day) => `${day} Dec 2026 09:00:00 +0000`;
  return {
    photo: {
      subject: 'Trip photo',
      text: 'Here is the view from the hill.',
      bytes: mail({
        From: from, To: address, Subject: 'Trip photo', Date: date('Mon, 07'),
        'Message-ID': '<photo.1@localhost>',
        'Content-Type': 'multipart/mixed; boundary="photo-b"',
      }, [
        '--photo-b', 'Content-Type: text/plain; charset=us-ascii', '',
        'Here is the view from the hill.', 'More at https://example.org/trip, see you.', '',
        '--photo-b', 'Content-Type: image/png; name="hill.png"',
        'Content-Transfer-Encoding: base64', 'Content-Disposition: attachment; filename="hill.png"',
        '', base64Lines(stripedPng()), '--photo-b--', ''].join('\r\n')),
    },
    hostile: {
      subject: 'Page with a script',
      text: 'The attached page tries to run a script.',
      bytes: mail({
        From: from, To: address, Subject: 'Page with a script', Date: date('Tue, 08'),
        'Message-ID': '<hostile.2@localhost>',
        'Content-Type': 'multipart/mixed; boundary="hostile-b"',
      }, [
        '--hostile-b', 'Content-Type: text/plain; charset=us-ascii', '',
        'The attached page tries to run a script.', '<script>alert(1)</script>', '',
        '--hostile-b', 'Content-Type: text/html; charset=utf-8; name="page.html"',
        'Content-Disposition: attachment; filename="page.html"', '', HOSTILE_HTML, '',
        '--hostile-b--', ''].join('\r\n')),
    },
    htmlOnly: {
      subject: 'Only HTML',
      bytes: mail({
        From: from, To: address, Subject: 'Only HTML', Date: date('Wed, 09'),
        'Message-ID': '<html.3@localhost>', 'Content-Type': 'text/html; charset=utf-8',
      }, HOSTILE_HTML + '\r\n'),
    },
    forwarded: {
      subject: 'Fw: Minutes',
      text: 'Forwarding the minutes.',
      bytes: mail({
        From: from, To: address, Subject: 'Fw: Minutes', Date: date('Thu, 10'),
        'Message-ID': '<fw.4@localhost>',
        'Content-Type': 'multipart/mixed; boundary="fw-b"',
      }, [
        '--fw-b', 'Content-Type: text/plain; charset=us-ascii', '', 'Forwarding the minutes.', '',
        '--fw-b', 'Content-Type: message/rfc822', '',
        'From: Dan <dan@localhost>', 'To: team@localhost', 'Subject: Minutes',
        'Date: Wed, 02 Dec 2026 08:00:00 +0000', 'MIME-Version: 1.0',
        'Content-Type: multipart/mixed; boundary="inner-b"', '',
        '--inner-b', 'Content-Type: text/plain; charset=us-ascii', '', 'Minutes of the meeting.', '',
        '--inner-b', 'Content-Type: text/plain; charset=us-ascii; name="minutes.txt"',
        'Content-Disposition: attachment; filename="minutes.txt"', '',
        'Item 1: ship it.', '--inner-b--', '', '--fw-b--', ''].join('\r\n')),
    },
    japanese: {
      subject: '写真のお知らせ',
      text: 'こんにちは、写真を送ります。',
      bytes: mail({
        From: from, To: address,
        Subject: `=?UTF-8?B?${Buffer.from('写真のお知らせ').toString('base64')}?=`,
        Date: date('Fri, 11'), 'Message-ID': '<ja.5@localhost>',
        'Content-Type': 'text/plain; charset=ISO-2022-JP', 'Content-Transfer-Encoding': '7bit',
      }, JIS_BODY),
    },
  };
}

// "こんにちは、写真を送ります。" in ISO-2022-JP, byte for byte.
const JIS_BODY = Buffer.from([
  0x1b, 0x24, 0x42, 0x24, 0x33, 0x24, 0x73, 0x24, 0x4b, 0x24, 0x41, 0x24, 0x4f, 0x21, 0x22,
  0x3c, 0x4c, 0x3f, 0x3f, 0x24, 0x72, 0x41, 0x77, 0x24, 0x6a, 0x24, 0x5e, 0x24, 0x39, 0x21,
  0x23, 0x1b, 0x28, 0x42, 0x0d, 0x0a,
]).toString('latin1');
assert.equal(new TextDecoder('iso-2022-jp').decode(Buffer.from(JIS_BODY, 'latin1')).trim(),
  'こんにちは、写真を送ります。');

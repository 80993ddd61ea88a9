// The loopback mail servers of scripts/test-servers for the tests that drive the application
// against real servers: started here (as root) and stopped afterwards, or reused from
// $QUILM_TEST_SERVERS_DIR when a running set is named there.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sourceDir } from './harness.mjs';

const scripts = path.join(sourceDir, 'scripts', 'test-servers');

function run(script, args, { input, timeout = 60000 } = {}) {
  const result = spawnSync('bash', [path.join(scripts, script), ...args], {
    input, timeout, encoding: 'utf8',
  });
  if (result.error) throw new Error(`test-servers/${script}: ${result.error.message}`);
  if (result.status !== 0) {
    throw new Error(`test-servers/${script} failed (${result.status}):\n${result.stderr}`);
  }
  return result.stdout;
}

// servers.env holds shell lines KEY='value'.
export function readServersEnv(dir) {
  const env = {};
  const text = fs.readFileSync(path.join(dir, 'servers.env'), 'utf8');
  for (const line of text.split('\n')) {
    const match = line.match(/^([A-Za-z_][A-Za-z0-9_]*)='(.*)'$/);
    if (match) env[match[1]] = match[2].replaceAll("'\\''", "'");
  }
  return env;
}

// Resolves with {env, dir, deliver(user, bytes, mailbox), purge(...users), stop()}.
export function startMailServers() {
  const given = process.env.QUILM_TEST_SERVERS_DIR;
  let dir;
  let owned = false;
  if (given && fs.existsSync(path.join(given, 'servers.env'))) {
    dir = given;
  } else {
    if (process.getuid && process.getuid() !== 0) {
      throw new Error('the test servers start as root only (or name running ones in ' +
        'QUILM_TEST_SERVERS_DIR)');
    }
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quilm-browser-servers-'));
    // Should this process die, the servers go with it.
    process.env.QUILM_TEST_SERVERS_OWNER = String(process.pid);
    run('start', [dir]);
    owned = true;
  }
  const env = readServersEnv(dir);
  return {
    dir,
    env,
    password: (user) => env[`PASSWORD_${user}`],
    deliver: (user, bytes, mailbox = 'INBOX') => run('deliver', [dir, user, '-', mailbox], {
      input: bytes,
    }),
    purge: (...users) => run('purge', [dir, ...users]),
    stop: () => {
      if (!owned) return;
      owned = false;
      run('stop', [dir]);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

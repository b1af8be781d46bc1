#!/usr/bin/env node
'use strict';
// Starts local stand-ins of the hosted Firebase services on free ports of 127.0.0.1, runs a command with
// their addresses in its environment, stops them all again and exits with the command's status.
//
//   node tests/peers/with-peers.js --peers auth,functions,database,firestore [--data DIR]
//        [--media-base-url URL] -- COMMAND ARGS...
//
// auth, functions  the Auth and Functions emulators of firebase-tools (functions: ./functions, which read
//                  Firestore, so asking for functions starts firestore too)
// database         ./database/server.js, the Realtime Database peer
// firestore        Google's Firestore emulator (gcloud, Java)
// --data DIR       keep the peers' data and logs in a new folder inside DIR, left there when the command
//                  fails (a temporary folder otherwise, removed afterwards)
// --media-base-url the base of the media links the functions answer with; "{port}" in it is replaced by a
//                  free port, on which the command is to serve the files
// Exit 77 with one line on standard error when a peer cannot be started because something is not installed.
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');

const PEERS_DIR = __dirname;
const PROJECT_ID = 'demo-dalvira';
const NAMESPACE = `${PROJECT_ID}-default-rtdb`;
const HOST = '127.0.0.1';
const START_TIMEOUT_MS = Number(process.env.DALVIRA_TEST_PEERS_START_TIMEOUT_MS || 180000);
const MISSING = 77;

class Missing extends Error {}
class Failure extends Error {}

function usage(text) {
  console.error(`with-peers: ${text}`);
  console.error(
    'usage: with-peers.js --peers auth,functions,database,firestore [--data DIR] [--media-base-url URL] -- COMMAND ARGS...',
  );
  process.exit(2);
}

function parseArguments(argv) {
  const options = { peers: new Set(), data: null, mediaBaseUrl: null, command: null };
  let i = 0;
  for (; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '--') break;
    const value = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--peers') {
      for (const name of value().split(',').map((s) => s.trim()).filter(Boolean)) {
        if (!['auth', 'functions', 'database', 'firestore'].includes(name)) usage(`unknown peer "${name}"`);
        options.peers.add(name);
      }
    } else if (a === '--data') options.data = value();
    else if (a === '--media-base-url') options.mediaBaseUrl = value();
    else usage(`unknown option ${a}`);
  }
  options.command = argv.slice(i + 1);
  if (options.command.length === 0) usage('no command after --');
  if (options.peers.size === 0) usage('no peer named');
  if (options.peers.has('functions')) options.peers.add('firestore');
  return options;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.once('error', reject);
    server.listen(0, HOST, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function onPath(program) {
  const found = spawnSync('sh', ['-c', `command -v ${program}`], { encoding: 'utf8' });
  return found.status === 0 ? found.stdout.trim() : null;
}

function requireModules(names) {
  for (const name of names) {
    if (!fs.existsSync(path.join(PEERS_DIR, 'node_modules', name, 'package.json')))
      throw new Missing(
        `tests/peers/node_modules/${name} is missing: run scripts/install-deps --test-peers`,
      );
  }
}

// One HTTP exchange; resolves with the status and body, rejects when nothing answers.
function request(url, { method = 'GET', body = null, headers = {}, timeout = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, timeout }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('timeout', () => req.destroy(new Error('time-out')));
    req.on('error', reject);
    if (body !== null) req.write(body);
    req.end();
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A started peer process, in a process group of its own so that it is stopped with all of its children.
class PeerProcess {
  constructor(name, program, args, env, logFile) {
    this.name = name;
    this.logFile = logFile;
    const log = fs.openSync(logFile, 'a');
    this.child = spawn(program, args, { env, detached: true, stdio: ['ignore', log, log], cwd: path.dirname(logFile) });
    fs.closeSync(log);
    this.exited = null;
    this.child.on('exit', (code, signal) => {
      this.exited = { code, signal };
    });
    this.child.on('error', (e) => {
      this.exited = { code: -1, signal: null, error: e };
    });
  }

  logTail(lines = 15) {
    try {
      return fs.readFileSync(this.logFile, 'utf8').trimEnd().split('\n').slice(-lines).join('\n');
    } catch (e) {
      return '';
    }
  }

  signalGroup(signal) {
    try {
      process.kill(-this.child.pid, signal);
    } catch (e) {
      // The group is gone already.
    }
  }

  groupAlive() {
    try {
      process.kill(-this.child.pid, 0);
      return true;
    } catch (e) {
      return false;
    }
  }

  async stop() {
    if (!this.child.pid) return;
    this.signalGroup('SIGTERM');
    // The data is thrown away: a short grace, then the whole group goes.
    for (let waited = 0; waited < 1500 && this.groupAlive(); waited += 100) await sleep(100);
    if (this.groupAlive()) this.signalGroup('SIGKILL');
  }

  // Polls `ready` until it resolves true; fails when the process ends first, when `ready` throws a
  // Failure, or when the time runs out.
  async waitUntil(ready) {
    const deadline = Date.now() + START_TIMEOUT_MS;
    for (;;) {
      if (this.exited) throw new Error(`${this.name} peer ended while starting:\n${this.logTail()}`);
      try {
        if (await ready()) return;
      } catch (e) {
        if (e instanceof Missing || e instanceof Failure) throw e;
        // not answering yet
      }
      if (Date.now() > deadline)
        throw new Error(`${this.name} peer did not answer within ${START_TIMEOUT_MS / 1000} s:\n${this.logTail()}`);
      await sleep(200);
    }
  }
}

async function startFirestore(ctx, port) {
  const gcloud = onPath('gcloud');
  if (!gcloud) throw new Missing('gcloud is missing: the firestore peer is the Google Cloud SDK\'s Firestore emulator');
  if (!onPath('java')) throw new Missing('java is missing: the Firestore emulator needs Java 17');
  const peer = new PeerProcess(
    'firestore',
    gcloud,
    ['emulators', 'firestore', 'start', `--host-port=${HOST}:${port}`, '--quiet'],
    { ...process.env, CLOUDSDK_CONFIG: path.join(ctx.dir, 'gcloud'), CLOUDSDK_CORE_DISABLE_PROMPTS: '1' },
    path.join(ctx.dir, 'firestore.log'),
  );
  ctx.processes.push(peer);
  await peer.waitUntil(async () => {
    if (/component.*not installed|not installed.*component/i.test(peer.logTail(40)))
      throw new Missing('the cloud-firestore-emulator component of gcloud is not installed');
    const answer = await request(`http://${HOST}:${port}/`);
    return answer.status === 200;
  }).catch((e) => {
    if (/not installed/i.test(peer.logTail(40)))
      throw new Missing('the cloud-firestore-emulator component of gcloud is not installed');
    throw e;
  });
}

async function startDatabase(ctx) {
  requireModules(['firebase-server', 'firebase']);
  const port = await freePort();
  const peer = new PeerProcess(
    'database',
    process.execPath,
    [path.join(PEERS_DIR, 'database', 'server.js'), '--host', HOST, '--port', String(port), '--namespace', NAMESPACE],
    process.env,
    path.join(ctx.dir, 'database.log'),
  );
  ctx.processes.push(peer);
  ctx.env.FIREBASE_DATABASE_EMULATOR_HOST = `${HOST}:${port}`;
  await peer.waitUntil(async () => (await request(`http://${HOST}:${port}/`)).status === 200);
}

// The Auth and Functions emulators, one firebase-tools process for both. A port found free may be taken by
// another program before the emulators bind it (outgoing connections draw from the same range): firebase-tools
// then ends with EADDRINUSE in its debug log (or, caught by its own check, "Port N is not open"), and is
// started again on fresh ports, twice at most.
async function startEmulators(ctx, names) {
  const debugLog = path.join(ctx.dir, 'firebase-debug.log');
  for (let attempt = 1; ; ++attempt) {
    const state = {};
    try {
      return await startEmulatorsOnce(ctx, names, state);
    } catch (e) {
      let taken = /Port \d+ is not open/.test(String(e && e.message));
      try {
        taken = taken || /EADDRINUSE/.test(fs.readFileSync(debugLog, 'utf8'));
      } catch (_) {
        // no debug log: not a port taken
      }
      const peer = state.peer;
      if (attempt >= 3 || !taken || !peer || !peer.exited || e instanceof Missing || e instanceof Failure) throw e;
      console.error(`with-peers: a port of the ${peer.name} peer was taken meanwhile; starting it on other ports`);
      await peer.stop();
      ctx.processes.splice(ctx.processes.indexOf(peer), 1);
      fs.renameSync(debugLog, `${debugLog}.${attempt}`);
    }
  }
}

async function startEmulatorsOnce(ctx, names, state) {
  requireModules(['firebase-tools', 'firebase-functions', 'firebase-admin']);
  const ports = {};
  for (const name of [...names, 'hub', 'logging', 'eventarc', 'tasks']) ports[name] = await freePort();
  const emulators = { ui: { enabled: false }, singleProjectMode: true };
  for (const [name, port] of Object.entries(ports)) emulators[name] = { host: HOST, port };
  const config = { emulators };
  if (names.includes('functions'))
    config.functions = [{ source: path.relative(ctx.dir, path.join(PEERS_DIR, 'functions')), codebase: 'default' }];
  fs.writeFileSync(path.join(ctx.dir, 'firebase.json'), JSON.stringify(config, null, 2));
  const home = path.join(ctx.dir, 'home');
  fs.mkdirSync(home, { recursive: true });
  const env = {
    ...process.env,
    ...ctx.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    CI: 'true',
    FIREBASE_CLI_EXPERIMENTS: '',
    // Loading the functions' modules takes far longer than the default 10 s on a busy machine.
    FUNCTIONS_DISCOVERY_TIMEOUT: '150',
  };
  const peer = new PeerProcess(
    names.join('+'),
    process.execPath,
    [
      path.join(PEERS_DIR, 'node_modules', 'firebase-tools', 'lib', 'bin', 'firebase.js'),
      'emulators:start',
      '--only',
      names.join(','),
      '--project',
      PROJECT_ID,
      '--config',
      path.join(ctx.dir, 'firebase.json'),
    ],
    env,
    path.join(ctx.dir, 'firebase-tools.log'),
  );
  ctx.processes.push(peer);
  state.peer = peer;
  if (names.includes('auth')) ctx.env.FIREBASE_AUTH_EMULATOR_HOST = `${HOST}:${ports.auth}`;
  if (names.includes('functions')) ctx.env.DALVIRA_FUNCTIONS_EMULATOR_HOST = `${HOST}:${ports.functions}`;
  await peer.waitUntil(async () => {
    if (names.includes('auth')) {
      const answer = await request(`http://${HOST}:${ports.auth}/emulator/v1/projects/${PROJECT_ID}/config`);
      if (answer.status !== 200) return false;
    }
    if (names.includes('functions')) {
      if (/Failed to load function definition/.test(peer.logTail(60)))
        throw new Failure(`the functions did not load:\n${peer.logTail()}`);
      // Ready once the fixture is loaded: an empty request is refused by the function itself. The first
      // call starts a worker, slow on a busy machine; one abandoned call after another would each start
      // another, so this one is given the time it takes.
      const answer = await request(`http://${HOST}:${ports.functions}/${PROJECT_ID}/us-central1/validateBranchCode`, {
        method: 'POST',
        body: '{"data":{}}',
        headers: { 'content-type': 'application/json' },
        timeout: 120000,
      });
      if (!/INVALID_ARGUMENT/.test(answer.body)) return false;
    }
    return true;
  });
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  let dir;
  let removeDir = false;
  if (options.data) {
    fs.mkdirSync(options.data, { recursive: true });
    dir = fs.mkdtempSync(path.join(path.resolve(options.data), 'peers-'));
  } else {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dalvira-peers-'));
    removeDir = true;
  }
  const ctx = {
    dir,
    processes: [],
    env: {
      DALVIRA_TEST_PROJECT_ID: PROJECT_ID,
      DALVIRA_TEST_DATABASE_NAMESPACE: NAMESPACE,
      DALVIRA_TEST_PEERS_DIR: PEERS_DIR,
      DALVIRA_TEST_NODE: process.execPath,
      GCLOUD_PROJECT: PROJECT_ID,
    },
  };
  if (options.mediaBaseUrl) {
    let url = options.mediaBaseUrl;
    if (url.includes('{port}')) url = url.replace('{port}', String(await freePort()));
    ctx.env.DALVIRA_TEST_MEDIA_BASE_URL = url;
  }

  let child = null;
  let stopping = null;
  const stopPeers = () => {
    if (!stopping) stopping = Promise.all(ctx.processes.map((p) => p.stop()));
    return stopping;
  };
  const finish = async (status) => {
    await stopPeers();
    // A folder inside --data is kept when the command failed, for its logs.
    if (removeDir || (options.data && status === 0)) fs.rmSync(dir, { recursive: true, force: true });
    else if (options.data) console.error(`with-peers: the peers' logs are kept in ${dir}`);
    process.exit(status);
  };
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    process.on(signal, () => {
      if (child && child.exitCode === null) child.kill(signal);
      finish(128 + os.constants.signals[signal]);
    });
  }

  const started = Date.now();
  try {
    // All start at once; the functions learn the firestore peer's address from their environment and
    // need it only once they are called.
    const starts = [];
    const emulators = ['auth', 'functions'].filter((n) => options.peers.has(n));
    if (options.peers.has('firestore')) {
      const port = await freePort();
      ctx.env.FIRESTORE_EMULATOR_HOST = `${HOST}:${port}`;
      starts.push(startFirestore(ctx, port));
    }
    if (options.peers.has('database')) starts.push(startDatabase(ctx));
    if (emulators.length > 0) starts.push(startEmulators(ctx, emulators));
    await Promise.all(starts);
  } catch (e) {
    if (e instanceof Missing) {
      console.error(`with-peers: cannot start the peers: ${e.message}`);
      return finish(MISSING);
    }
    console.error(`with-peers: ${e.message}`);
    return finish(1);
  }
  const names = [...options.peers].sort().join(',');
  console.error(`with-peers: ${names} ready in ${((Date.now() - started) / 1000).toFixed(1)} s (data: ${dir})`);

  const [program, ...args] = options.command;
  child = spawn(program, args, { stdio: 'inherit', env: { ...process.env, ...ctx.env } });
  child.on('error', (e) => {
    console.error(`with-peers: cannot run ${program}: ${e.message}`);
    finish(127);
  });
  child.on('exit', (code, signal) => {
    if (signal) console.error(`with-peers: ${program} ended by ${signal}`);
    finish(signal ? 128 + (os.constants.signals[signal] || 0) : code);
  });
}

main().catch((e) => {
  console.error(`with-peers: ${e && e.stack}`);
  process.exit(1);
});

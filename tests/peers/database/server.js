'use strict';
// The Realtime Database peer: firebase-server's WebSocket endpoint and in-memory tree, with a message handler
// of our own that speaks what the player's client needs of wire protocol 5 and the base handler lacks:
// one-shot reads ("g"), unlisten ("n"), writes kept per connection for when it ends ("o", "om", "oc"),
// transaction writes compared on the client's value hash, the server-timestamp placeholder anywhere in a
// write, id-token authentication ("auth"/"gauth"/"unauth") and the keep-alive traffic (the "0" frame and
// the control ping).
//
// Usage: node database/server.js --port N [--host 127.0.0.1] [--namespace NAME] [--require-auth]
// Prints one line "database listening on HOST:PORT" once it accepts connections.
const http = require('http');
const FirebaseServer = require('firebase-server');
const { valueHash } = require('./value-hash');

const MAX_FRAME = 16384;
// A connection that answers no WebSocket ping for this long is taken as lost, as a cut network would be.
const PING_INTERVAL_MS = Number(process.env.DALVIRA_TEST_DATABASE_PING_MS || 5000);

function log(...args) {
  if (process.env.DALVIRA_TEST_PEERS_VERBOSE) console.error('[database]', ...args);
}

function normalizePath(path) {
  return String(path || '')
    .split('/')
    .filter((s) => s !== '')
    .join('/');
}

function isServerTimestamp(value) {
  return (
    value !== null &&
    typeof value === 'object' &&
    Object.keys(value).length === 1 &&
    value['.sv'] === 'timestamp'
  );
}

// Replaces every server-value placeholder of a value with the server's time in milliseconds.
function resolveServerValues(value, now) {
  if (isServerTimestamp(value)) return now;
  if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = resolveServerValues(v, now);
    return out;
  }
  return value;
}

// A copy of `value` without the child at the relative path (unchanged when the value has no such child).
function withoutChild(value, relative) {
  if (value === null || typeof value !== 'object') return value;
  const [first, ...rest] = relative.split('/');
  if (!(first in value)) return value;
  const copy = { ...value };
  if (rest.length === 0) delete copy[first];
  else copy[first] = withoutChild(copy[first], rest.join('/'));
  return copy;
}

// The claims of a JSON Web Token, or null when the text is not one. The signature is not checked: the
// Auth emulator signs nothing, and this peer has no key to check a real one with.
function tokenClaims(token) {
  if (typeof token !== 'string') return null;
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  try {
    const header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
    const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    if (!header || typeof header !== 'object' || !claims || typeof claims !== 'object') return null;
    return claims;
  } catch (e) {
    return null;
  }
}

class DatabasePeer extends FirebaseServer {
  constructor(options) {
    super({ server: options.server, maxFrameLength: MAX_FRAME });
    this.requireAuth = !!options.requireAuth;
    this.namespace = options.namespace || '';
    this.sessionCounter = 0;
    // firebase-server answered every connection itself; its handler is replaced by ours.
    this.wss.removeAllListeners('connection');
    this.wss.on('connection', (ws, request) => this.connection(ws, request));
    this.pinger = setInterval(() => {
      for (const ws of this.wss.clients) {
        if (ws.awaitingPong) {
          log('connection lost (no pong)');
          ws.terminate();
          continue;
        }
        ws.awaitingPong = true;
        try {
          ws.ping();
        } catch (e) {
          ws.terminate();
        }
      }
    }, PING_INTERVAL_MS);
  }

  ref(path) {
    const p = normalizePath(path);
    return p ? this.baseRef.child(p) : this.baseRef;
  }

  // The stored value at a path (with priorities), read synchronously from the in-memory tree.
  read(path) {
    let value = null;
    const ref = this.ref(path);
    const cb = ref.on('value', (snap) => {
      value = snap.exportVal();
    });
    ref.off('value', cb);
    return value;
  }

  set(path, data) {
    this.ref(path).set(data);
  }

  merge(path, children) {
    // An empty merge changes nothing; the tree's update() would refuse it.
    if (children && typeof children === 'object' && Object.keys(children).length > 0) this.ref(path).update(children);
  }

  connection(ws, request) {
    const peer = this;
    const session = `${process.pid}-${++this.sessionCounter}`;
    const url = new URL(request.url || '/', 'http://peer');
    const namespace = url.searchParams.get('ns');
    log('connection', session, 'ns', namespace);
    let auth = null; // { admin: true } or the token's claims
    const listens = new Map(); // path + query id -> { ref, callback }
    const onDisconnect = []; // { action: 'o'|'om', path, data }
    ws.awaitingPong = false;
    ws.on('pong', () => {
      ws.awaitingPong = false;
    });

    function send(message) {
      if (ws.readyState !== ws.OPEN) return;
      const text = JSON.stringify(message);
      if (text.length <= MAX_FRAME) {
        ws.send(text);
        return;
      }
      ws.send(String(Math.ceil(text.length / MAX_FRAME)));
      for (let i = 0; i < text.length; i += MAX_FRAME) ws.send(text.substr(i, MAX_FRAME));
    }
    function reply(r, status, data) {
      if (r === undefined) return;
      send({ t: 'd', d: { r, b: { s: status, d: data === undefined ? {} : data } } });
    }
    // Reads and writes need an authenticated connection when the peer was started so, or on a namespace
    // whose name ends in "-requires-auth" (how a test asks for it on a shared peer).
    const requireAuth = peer.requireAuth || (namespace || '').endsWith('-requires-auth');
    function allowed(r) {
      if (!requireAuth || auth) return true;
      reply(r, 'permission_denied', 'Permission denied');
      return false;
    }

    function listen(r, body) {
      const path = normalizePath(body.p);
      const key = `${path}|${JSON.stringify(body.q || {})}`;
      if (!allowed(r)) return;
      const tag = body.t;
      const previous = listens.get(key);
      if (previous) previous.ref.off('value', previous.callback);
      const ref = peer.ref(path);
      let first = true;
      const callback = ref.on('value', (snap) => {
        const b = { p: path, d: snap.exportVal() };
        if (tag !== undefined) b.t = tag;
        send({ t: 'd', d: { a: 'd', b } });
        if (first) {
          first = false;
          reply(r, 'ok', {});
        }
      });
      listens.set(key, { ref, callback });
    }

    function unlisten(r, body) {
      const path = normalizePath(body.p);
      const key = `${path}|${JSON.stringify(body.q || {})}`;
      const entry = listens.get(key);
      if (entry) {
        entry.ref.off('value', entry.callback);
        listens.delete(key);
      }
      reply(r, 'ok', {});
    }

    function put(r, body) {
      if (!allowed(r)) return;
      const path = normalizePath(body.p);
      if ('h' in body) {
        const current = valueHash(peer.read(path));
        if (current !== body.h) {
          log('transaction refused at', path);
          reply(r, 'datastale', 'Transaction hash does not match');
          return;
        }
      }
      peer.set(path, resolveServerValues(body.d === undefined ? null : body.d, Date.now()));
      reply(r, 'ok', {});
    }

    function merge(r, body) {
      if (!allowed(r)) return;
      peer.merge(body.p, resolveServerValues(body.d || {}, Date.now()));
      reply(r, 'ok', {});
    }

    function get(r, body) {
      if (!allowed(r)) return;
      reply(r, 'ok', peer.read(body.p));
    }

    function registerOnDisconnect(r, action, body) {
      if (!allowed(r)) return;
      onDisconnect.push({ action, path: normalizePath(body.p), data: body.d === undefined ? null : body.d });
      reply(r, 'ok', {});
    }

    // Cancels what was registered at the path and below it; of a write registered above it, the part at
    // the path is dropped and the rest (its siblings) still runs.
    function cancelOnDisconnect(r, body) {
      const path = normalizePath(body.p);
      const within = (p) => path === '' || p === path || p.startsWith(`${path}/`);
      for (let i = onDisconnect.length - 1; i >= 0; --i) {
        const op = onDisconnect[i];
        if (within(op.path)) {
          onDisconnect.splice(i, 1);
          continue;
        }
        if (!path.startsWith(op.path === '' ? '' : `${op.path}/`)) continue;
        const rest = op.path === '' ? path : path.slice(op.path.length + 1);
        if (op.action === 'om') {
          for (const key of Object.keys(op.data || {})) {
            const k = normalizePath(key);
            if (k === rest || k.startsWith(`${rest}/`)) delete op.data[key];
            else if (rest.startsWith(`${k}/`)) op.data[key] = withoutChild(op.data[key], rest.slice(k.length + 1));
          }
        } else {
          op.data = withoutChild(op.data, rest);
        }
      }
      reply(r, 'ok', {});
    }

    function authenticate(r, body) {
      const cred = body.cred;
      if (cred === 'owner') {
        auth = { admin: true };
        reply(r, 'ok', { auth: null, admin: true });
        return;
      }
      const claims = tokenClaims(cred);
      const uid = claims && (claims.user_id || claims.sub);
      if (!claims || typeof uid !== 'string' || uid === '') {
        auth = null;
        reply(r, 'invalid_token', 'Could not parse auth token.');
        return;
      }
      if (typeof claims.exp === 'number' && claims.exp * 1000 < Date.now()) {
        auth = null;
        reply(r, 'expired_token', 'Auth token is expired.');
        return;
      }
      auth = { uid, claims };
      reply(r, 'ok', { auth: { ...claims, uid }, expires: claims.exp });
    }

    function handle(message) {
      if (message.t === 'c') {
        const control = message.d || {};
        if (control.t === 'p') send({ t: 'c', d: { t: 'o', d: {} } });
        return;
      }
      if (message.t !== 'd' || !message.d) return;
      const { r, a } = message.d;
      const body = message.d.b || {};
      switch (a) {
        case 'l':
        case 'q':
          return listen(r, body);
        case 'n':
          return unlisten(r, body);
        case 'p':
          return put(r, body);
        case 'm':
          return merge(r, body);
        case 'g':
          return get(r, body);
        case 'o':
        case 'om':
          return registerOnDisconnect(r, a, body);
        case 'oc':
          return cancelOnDisconnect(r, body);
        case 'auth':
        case 'gauth':
          return authenticate(r, body);
        case 'unauth':
          auth = null;
          return reply(r, 'ok', {});
        case 's':
        case 'appcheck':
        case 'unappeck':
          return reply(r, 'ok', {});
        default:
          log('unknown action', a);
          return reply(r, 'error', `unknown action ${a}`);
      }
    }

    let pendingFrames = 0;
    let buffer = '';
    ws.on('message', (raw) => {
      const text = raw.toString();
      ws.awaitingPong = false;
      if (pendingFrames === 0) {
        // "0" is the client's keep-alive; a short number announces a message split over several frames.
        if (text.length <= 6 && /^\d+$/.test(text)) {
          pendingFrames = Number(text);
          buffer = '';
          return;
        }
        pendingFrames = 1;
        buffer = '';
      }
      buffer += text;
      if (--pendingFrames > 0) return;
      let message;
      try {
        message = JSON.parse(buffer);
      } catch (e) {
        log('unreadable message dropped');
        return;
      }
      buffer = '';
      try {
        handle(message);
      } catch (e) {
        log('request failed', e && e.message);
        if (message && message.d) reply(message.d.r, 'error', String(e && e.message));
      }
    });

    ws.on('close', () => {
      log('connection closed', session, 'running', onDisconnect.length, 'on-disconnect write(s)');
      for (const entry of listens.values()) entry.ref.off('value', entry.callback);
      listens.clear();
      const now = Date.now();
      for (const op of onDisconnect.splice(0)) {
        const data = resolveServerValues(op.data, now);
        if (op.action === 'o') peer.set(op.path, data);
        else peer.merge(op.path, data);
      }
    });

    // The host a reconnecting client comes back to is the one it reached.
    const host = request.headers.host || '127.0.0.1';
    send({ t: 'c', d: { t: 'h', d: { ts: Date.now(), v: '5', h: host, s: session } } });
  }

  async stop() {
    clearInterval(this.pinger);
    for (const ws of this.wss.clients) ws.terminate();
    await this.close();
  }
}

async function main() {
  const args = process.argv.slice(2);
  const option = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : fallback;
  };
  const host = option('--host', '127.0.0.1');
  const port = Number(option('--port', '0'));
  const server = http.createServer((req, res) => {
    // A plain answer to show the peer is up; the database itself speaks only over WebSocket here.
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end('{"peer":"database"}');
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const peer = new DatabasePeer({
    server,
    namespace: option('--namespace', ''),
    requireAuth: args.includes('--require-auth') || process.env.DALVIRA_TEST_DATABASE_REQUIRE_AUTH === '1',
  });
  const address = server.address();
  console.log(`database listening on ${address.address}:${address.port}`);
  const stop = () =>
    peer
      .stop()
      .catch(() => {})
      .then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (require.main === module) {
  main().catch((e) => {
    console.error(`database peer: ${e && e.message}`);
    process.exit(1);
  });
}

module.exports = { DatabasePeer, resolveServerValues, tokenClaims };

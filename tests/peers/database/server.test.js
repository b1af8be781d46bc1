'use strict';
// The database peer speaks wire protocol 5 as the official client expects it: transactions committed on the
// client's own value hash, one-shot reads, unlisten, writes registered for when a connection ends (however
// it ends), the server-timestamp placeholder, token authentication and keep-alive. Runs under
// with-peers.js --peers auth,database (FIREBASE_DATABASE_EMULATOR_HOST, FIREBASE_AUTH_EMULATOR_HOST).
const test = require('node:test');
const assert = require('node:assert/strict');
const WebSocket = require('ws');
const firebase = require('firebase/app');
require('firebase/database');

const address = process.env.FIREBASE_DATABASE_EMULATOR_HOST;
const namespace = process.env.DALVIRA_TEST_DATABASE_NAMESPACE || 'demo-dalvira-default-rtdb';
if (!address) throw new Error('FIREBASE_DATABASE_EMULATOR_HOST is not set: run under with-peers.js');
const [host, port] = [address.slice(0, address.lastIndexOf(':')), Number(address.slice(address.lastIndexOf(':') + 1))];

let appCount = 0;
// A fresh official client with an empty cache, on its own connection.
function officialClient() {
  const app = firebase.initializeApp({ databaseURL: `http://${address}?ns=${namespace}` }, `client-${++appCount}`);
  const db = app.database();
  db.useEmulator(host, port);
  return { db, close: () => app.delete() };
}

// A connection speaking the frames by hand.
class RawConnection {
  static open() {
    return new Promise((resolve, reject) => {
      const c = new RawConnection();
      c.ws = new WebSocket(`ws://${address}/.ws?v=5&ns=${namespace}`);
      c.ws.on('message', (raw) => c.receive(raw.toString()));
      c.ws.on('error', reject);
      c.waitFor((m) => m.t === 'c' && m.d.t === 'h').then((hello) => {
        c.hello = hello.d.d;
        resolve(c);
      }, reject);
    });
  }

  constructor() {
    this.messages = [];
    this.waiters = [];
    this.frames = 0;
    this.buffer = '';
    this.nextRequest = 1;
  }

  receive(text) {
    if (this.frames === 0 && text.length <= 6 && /^\d+$/.test(text)) {
      this.frames = Number(text);
      this.buffer = '';
      return;
    }
    this.buffer += text;
    if (this.frames > 1) {
      --this.frames;
      return;
    }
    this.frames = 0;
    const message = JSON.parse(this.buffer);
    this.buffer = '';
    this.messages.push(message);
    for (const w of this.waiters.splice(0)) if (!w(message)) this.waiters.push(w);
  }

  waitFor(predicate) {
    const found = this.messages.find(predicate);
    if (found) return Promise.resolve(found);
    return new Promise((resolve) => {
      this.waiters.push((m) => {
        if (!predicate(m)) return false;
        resolve(m);
        return true;
      });
    });
  }

  sendText(text) {
    this.ws.send(text);
  }

  // One request; resolves with the reply's body {s, d}.
  async request(a, b) {
    const r = this.nextRequest++;
    this.ws.send(JSON.stringify({ t: 'd', d: { r, a, b } }));
    const reply = await this.waitFor((m) => m.t === 'd' && m.d.r === r);
    return reply.d.b;
  }

  pushesFor(path) {
    return this.messages.filter((m) => m.t === 'd' && m.d.a === 'd' && m.d.b.p === path);
  }

  // Ends the connection without a closing handshake, as a cut cable or a killed process does.
  cut() {
    this.ws._socket.destroy();
  }

  close() {
    this.ws.terminate();
  }
}

function unsignedToken(claims) {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return `${part({ alg: 'none', typ: 'JWT' })}.${part(claims)}.`;
}

let pathCount = 0;
const freshPath = (name) => `protocol/${name}-${++pathCount}`;

test('a transaction commits on the value the official client hashes', async (t) => {
  const cases = [
    ['absent value', null],
    ['number', 42.5],
    ['tiny, huge and negative numbers', { a: 5e-324, b: 1e300, c: -7, d: 2 ** 53, e: 0.1 }],
    ['text with non-ASCII letters', 'Şube kodu ğüşıöç'],
    ['boolean', false],
    ['keys that read as integers sort by number', { 9: 'x', 10: 'y', '-1': 'z', '007': 'w', a: 1 }],
    ['keys beyond 32 bits sort as text', { 3000000000: 1, 20: 2, b: 3 }],
    ['nested presence record', { connected: true, deviceId: 'dev-1', deviceName: '', since: 1797483468175 }],
  ];
  const writer = officialClient();
  t.after(() => writer.close());
  for (const [name, value] of cases) {
    await t.test(name, async () => {
      const path = freshPath('tx');
      await writer.db.ref(path).set(value);
      // A client that has never seen the value sends the empty hash first, is refused, and tries again with
      // the hash of what the server holds: only a hash computed as the client computes it ever commits.
      const other = officialClient();
      try {
        const result = await other.db.ref(path).transaction((current) => ({ before: current, touched: true }));
        assert.equal(result.committed, true);
        // A null child is no child: the absent value leaves "before" out.
        assert.deepEqual(result.snapshot.val(), value === null ? { touched: true } : { before: value, touched: true });
      } finally {
        await other.close();
      }
    });
  }

  await t.test('values with priorities', async () => {
    const path = freshPath('tx');
    await writer.db.ref(`${path}/low`).setWithPriority('a', 1);
    await writer.db.ref(`${path}/high`).setWithPriority('b', 'text priority');
    await writer.db.ref(`${path}/none`).set('c');
    const other = officialClient();
    try {
      const result = await other.db.ref(path).transaction((current) => current && { ...current, extra: 1 });
      assert.equal(result.committed, true);
    } finally {
      await other.close();
    }
  });
});

test('a write with a stale hash is refused and changes nothing', async () => {
  const c = await RawConnection.open();
  try {
    const path = freshPath('stale');
    assert.equal((await c.request('p', { p: path, d: { owner: 'a' } })).s, 'ok');
    const refused = await c.request('p', { p: path, d: { owner: 'b' }, h: 'not-the-hash' });
    assert.equal(refused.s, 'datastale');
    assert.deepEqual((await c.request('g', { p: path, q: {} })).d, { owner: 'a' });
    const overAbsent = await c.request('p', { p: freshPath('stale'), d: 1, h: 'x' });
    assert.equal(overAbsent.s, 'datastale', 'an absent value hashes to the empty text only');
  } finally {
    c.close();
  }
});

test('writes registered for a connection run when it ends, unless cancelled', async (t) => {
  // Each case starts from {node: {connected: true}, kept: 1}, registers writes, maybe cancels some, ends the
  // connection and reads the whole value back.
  const initial = { node: { connected: true }, kept: 1 };
  const recent = (at) => typeof at === 'number' && at >= Date.now() - 60000;
  const cases = [
    { name: 'removal on a cut connection', ops: [['o', 'node', null]], end: 'cut', expect: { kept: 1 } },
    { name: 'removal on a closed connection', ops: [['o', 'node', null]], end: 'close', expect: { kept: 1 } },
    {
      name: 'merge with the server time',
      ops: [['om', '', { state: 'gone', at: { '.sv': 'timestamp' } }]],
      end: 'cut',
      expect: (v) => v.state === 'gone' && v.kept === 1 && v.node.connected === true && recent(v.at),
    },
    { name: 'cancelled at the path', ops: [['o', 'node', null]], cancel: 'node', end: 'cut', expect: initial },
    { name: 'cancelled above the path', ops: [['o', 'node', null]], cancel: '', end: 'cut', expect: initial },
    { name: 'cancel of a sibling keeps the write', ops: [['o', 'node', null]], cancel: 'other', end: 'cut', expect: { kept: 1 } },
    {
      name: 'cancel below a registered parent write keeps its siblings',
      ops: [['o', '', { node: { connected: false }, other: 'x' }]],
      cancel: 'other',
      end: 'cut',
      expect: { node: { connected: false } },
    },
    {
      name: 'cancel below a registered merge drops that child only',
      ops: [['om', '', { 'node/connected': false, other: 'x' }]],
      cancel: 'node',
      end: 'cut',
      expect: { ...initial, other: 'x' },
    },
  ];
  const reader = await RawConnection.open();
  t.after(() => reader.close());
  for (const c of cases) {
    await t.test(c.name, async () => {
      const base = freshPath('ondisconnect');
      const conn = await RawConnection.open();
      assert.equal((await conn.request('p', { p: base, d: initial })).s, 'ok');
      // Beside the case's writes, one outside its value that nothing cancels: once it shows, the server has
      // run everything registered for the connection.
      const ended = `${base}-ended`;
      assert.equal((await conn.request('o', { p: ended, d: true })).s, 'ok');
      for (const [action, sub, data] of c.ops) {
        assert.equal((await conn.request(action, { p: `${base}/${sub}`, d: data })).s, 'ok');
      }
      if (c.cancel !== undefined) assert.equal((await conn.request('oc', { p: `${base}/${c.cancel}` })).s, 'ok');
      if (c.end === 'cut') conn.cut();
      else conn.ws.close();
      while ((await reader.request('g', { p: ended, q: {} })).d !== true) await new Promise((r) => setTimeout(r, 50));
      const value = (await reader.request('g', { p: base, q: {} })).d;
      if (typeof c.expect === 'function') assert.ok(value !== null && c.expect(value), JSON.stringify(value));
      else assert.deepEqual(value, c.expect);
    });
  }
});

test('authentication takes id tokens and refuses anything else', async (t) => {
  const now = Math.floor(Date.now() / 1000);
  const cases = [
    ['token of the Auth emulator', 'auth', unsignedToken({ user_id: 'u1', sub: 'u1', iat: now, exp: now + 3600 }), 'ok'],
    ['token with sub alone', 'auth', unsignedToken({ sub: 'u2', iat: now }), 'ok'],
    ['the emulator owner credential', 'gauth', 'owner', 'ok'],
    ['garbage', 'gauth', 'not a token', 'invalid_token'],
    ['token naming nobody', 'auth', unsignedToken({ iat: now, exp: now + 3600 }), 'invalid_token'],
    ['token with an empty user', 'auth', unsignedToken({ sub: '', iat: now }), 'invalid_token'],
    ['expired token', 'auth', unsignedToken({ sub: 'u3', iat: now - 7200, exp: now - 3600 }), 'expired_token'],
  ];
  const c = await RawConnection.open();
  t.after(() => c.close());
  for (const [name, action, cred, status] of cases) {
    await t.test(name, async () => {
      const answer = await c.request(action, { cred });
      assert.equal(answer.s, status, JSON.stringify(answer));
      if (status === 'ok' && action === 'auth') assert.equal(typeof answer.d.auth.uid, 'string');
    });
  }
});

test('the official client authenticates with an id token of the Auth emulator', { skip: !process.env.FIREBASE_AUTH_EMULATOR_HOST }, async () => {
  require('firebase/auth');
  const app = firebase.initializeApp(
    { apiKey: 'demo-api-key', projectId: 'demo-dalvira', databaseURL: `http://${address}?ns=locked-requires-auth` },
    `client-${++appCount}`,
  );
  try {
    app.auth().useEmulator(`http://${process.env.FIREBASE_AUTH_EMULATOR_HOST}`, { disableWarnings: true });
    const db = app.database();
    db.useEmulator(host, port);
    const path = freshPath('auth');
    await assert.rejects(db.ref(path).set('before'), /PERMISSION_DENIED/);
    const { user } = await app.auth().signInAnonymously();
    await db.ref(path).set({ uid: user.uid });
    assert.deepEqual((await db.ref(path).get()).val(), { uid: user.uid });
  } finally {
    // Signed in, the client keeps sockets open past its app's deletion, and this process would not end.
    await app.auth().signOut();
    await app.delete();
  }
});

test('one-shot reads, listens and unlisten', async () => {
  const path = freshPath('listen');
  const listener = await RawConnection.open();
  const writer = await RawConnection.open();
  try {
    await writer.request('p', { p: path, d: { a: 1 } });
    assert.deepEqual((await listener.request('g', { p: path, q: {} })).d, { a: 1 });
    assert.equal((await listener.request('g', { p: `${path}/missing`, q: {} })).d, null);

    assert.equal((await listener.request('q', { p: path, h: '' })).s, 'ok');
    assert.deepEqual(listener.pushesFor(path).at(-1).d.b.d, { a: 1 });
    await writer.request('m', { p: path, d: { b: 2, 'c/d': 3 } });
    await listener.waitFor((m) => m.t === 'd' && m.d.a === 'd' && m.d.b.p === path && m.d.b.d.b === 2);
    assert.deepEqual(listener.pushesFor(path).at(-1).d.b.d, { a: 1, b: 2, c: { d: 3 } });

    assert.equal((await listener.request('n', { p: path })).s, 'ok');
    const pushes = listener.pushesFor(path).length;
    await writer.request('p', { p: `${path}/a`, d: 5 });
    // The write is answered after the server told its listeners; a read on the listener's connection
    // comes back after anything sent to it before.
    assert.equal((await listener.request('g', { p: `${path}/a`, q: {} })).d, 5);
    assert.equal(listener.pushesFor(path).length, pushes);
  } finally {
    listener.close();
    writer.close();
  }
});

test('the server-timestamp placeholder becomes the server time wherever it is written', async () => {
  const c = await RawConnection.open();
  try {
    const path = freshPath('time');
    const before = Date.now();
    await c.request('p', { p: path, d: { since: { '.sv': 'timestamp' }, deep: { at: { '.sv': 'timestamp' } } } });
    await c.request('m', { p: path, d: { 'later/at': { '.sv': 'timestamp' } } });
    const value = (await c.request('g', { p: path, q: {} })).d;
    const after = Date.now();
    for (const t of [value.since, value.deep.at, value.later.at]) {
      assert.equal(typeof t, 'number');
      assert.ok(t >= before && t <= after, `${t} not in [${before}, ${after}]`);
    }
  } finally {
    c.close();
  }
});

test('keep-alive frames, control pings and messages split over frames', async () => {
  const c = await RawConnection.open();
  try {
    assert.equal(c.hello.v, '5');
    assert.equal(c.hello.h, address, 'a reconnecting client comes back to the host it reached');
    c.sendText('0');
    c.sendText(JSON.stringify({ t: 'c', d: { t: 'p', d: {} } }));
    await c.waitFor((m) => m.t === 'c' && m.d.t === 'o');

    const path = freshPath('large');
    const big = 'x'.repeat(40000);
    const text = JSON.stringify({ t: 'd', d: { r: 9000, a: 'p', b: { p: path, d: big } } });
    const size = 16384;
    c.sendText(String(Math.ceil(text.length / size)));
    for (let i = 0; i < text.length; i += size) c.sendText(text.slice(i, i + size));
    await c.waitFor((m) => m.t === 'd' && m.d.r === 9000);
    assert.equal((await c.request('g', { p: path, q: {} })).d, big);
  } finally {
    c.close();
  }
});

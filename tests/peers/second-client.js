#!/usr/bin/env node
'use strict';
// A second client of the peers, made of the official clients, for tests that need someone else on the other
// end: another computer claiming the branch, the owner editing documents. It reads one JSON command per
// line on standard input and writes one JSON line per answer (and per watch event) on standard output,
// keeping one database connection for its whole life. Commands are listed in README.md.
//
// Environment: what with-peers.js sets (FIREBASE_DATABASE_EMULATOR_HOST, FIRESTORE_EMULATOR_HOST,
// FIREBASE_AUTH_EMULATOR_HOST, DALVIRA_TEST_PROJECT_ID, DALVIRA_TEST_DATABASE_NAMESPACE).
const readline = require('readline');

// Standard output carries the answers alone; whatever the libraries print goes to standard error.
for (const level of ['log', 'info', 'warn', 'debug']) console[level] = console.error;

const projectId = process.env.DALVIRA_TEST_PROJECT_ID || 'demo-dalvira';
const namespace = process.env.DALVIRA_TEST_DATABASE_NAMESPACE || `${projectId}-default-rtdb`;

function write(object) {
  process.stdout.write(`${JSON.stringify(object)}\n`);
}

function hostPort(variable) {
  const value = process.env[variable];
  if (!value) throw new Error(`${variable} is not set`);
  const colon = value.lastIndexOf(':');
  return { host: value.slice(0, colon), port: Number(value.slice(colon + 1)) };
}

let app = null;
function firebaseApp() {
  if (app) return app;
  const firebase = require('firebase/app');
  require('firebase/database');
  require('firebase/auth');
  const database = process.env.FIREBASE_DATABASE_EMULATOR_HOST;
  app = firebase.initializeApp({
    apiKey: 'demo-api-key',
    projectId,
    databaseURL: database ? `http://${database}?ns=${namespace}` : `https://${namespace}.firebaseio.com`,
  });
  if (database) {
    const { host, port } = hostPort('FIREBASE_DATABASE_EMULATOR_HOST');
    app.database().useEmulator(host, port);
  }
  if (process.env.FIREBASE_AUTH_EMULATOR_HOST)
    app.auth().useEmulator(`http://${process.env.FIREBASE_AUTH_EMULATOR_HOST}`, { disableWarnings: true });
  return app;
}

function database() {
  hostPort('FIREBASE_DATABASE_EMULATOR_HOST');
  return firebaseApp().database();
}

let firestoreClient = null;
function firestore() {
  if (!firestoreClient) {
    hostPort('FIRESTORE_EMULATOR_HOST');
    const { Firestore } = require('@google-cloud/firestore');
    firestoreClient = new Firestore({ projectId });
  }
  return firestoreClient;
}

// Document values in JSON, with one-key objects for the kinds JSON lacks, both ways:
// {"$timestamp": "2026-01-01T09:00:00Z"}, {"$bytes": "<base64>"}, {"$geoPoint": {"latitude", "longitude"}},
// {"$reference": "users/u1"} (a document of the same database).
function marker(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const keys = Object.keys(value);
  return keys.length === 1 && keys[0].startsWith('$') ? keys[0] : null;
}

function toFirestore(value) {
  if (Array.isArray(value)) return value.map(toFirestore);
  if (value !== null && typeof value === 'object') {
    const { Timestamp, GeoPoint } = require('@google-cloud/firestore');
    switch (marker(value)) {
      case '$timestamp':
        return Timestamp.fromDate(new Date(value.$timestamp));
      case '$bytes':
        return Buffer.from(value.$bytes, 'base64');
      case '$geoPoint':
        return new GeoPoint(value.$geoPoint.latitude, value.$geoPoint.longitude);
      case '$reference':
        return firestore().doc(value.$reference);
      default:
        break;
    }
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = toFirestore(v);
    return out;
  }
  return value;
}

function fromFirestore(value) {
  if (Array.isArray(value)) return value.map(fromFirestore);
  if (value !== null && typeof value === 'object') {
    const { GeoPoint, DocumentReference } = require('@google-cloud/firestore');
    if (typeof value.toDate === 'function') return { $timestamp: value.toDate().toISOString() };
    if (Buffer.isBuffer(value)) return { $bytes: value.toString('base64') };
    if (value instanceof GeoPoint) return { $geoPoint: { latitude: value.latitude, longitude: value.longitude } };
    if (value instanceof DocumentReference) return { $reference: value.path };
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = fromFirestore(v);
    return out;
  }
  return value;
}

// The update steps a transaction may run, each named by "op".
const transactionRules = {
  // Takes the node unless another device holds it ("connected" true with another "deviceId").
  claimIfFree(rule) {
    const firebase = require('firebase/app');
    return (current) => {
      if (current !== null && typeof current === 'object' && current.connected === true && current.deviceId !== rule.deviceId)
        return undefined;
      return {
        connected: true,
        deviceId: rule.deviceId,
        deviceName: '',
        since: firebase.database.ServerValue.TIMESTAMP,
      };
    };
  },
  // Adds "by" (1 when not given) to a number; an absent value counts as 0.
  increment(rule) {
    const by = typeof rule.by === 'number' ? rule.by : 1;
    return (current) => (typeof current === 'number' ? current : 0) + by;
  },
};

const watches = new Map();
let nextWatch = 1;

const commands = {
  async set({ path, value }) {
    await database().ref(path).set(value === undefined ? null : value);
    return {};
  },
  async update({ path, value }) {
    await database().ref(path).update(value);
    return {};
  },
  async get({ path }) {
    const snapshot = await database().ref(path).get();
    return { value: snapshot.val() };
  },
  async watch({ path }) {
    const watch = nextWatch++;
    const ref = database().ref(path);
    const callback = ref.on(
      'value',
      (snapshot) => write({ event: 'value', watch, path, value: snapshot.val() }),
      (error) => write({ event: 'error', watch, path, error: String(error && error.message) }),
    );
    watches.set(watch, { ref, callback });
    return { watch };
  },
  async unwatch({ watch }) {
    const entry = watches.get(watch);
    if (!entry) throw new Error(`no watch ${watch}`);
    entry.ref.off('value', entry.callback);
    watches.delete(watch);
    return {};
  },
  async transaction({ path, rule }) {
    const make = rule && transactionRules[rule.op];
    if (!make) throw new Error(`unknown transaction rule ${JSON.stringify(rule)}`);
    const result = await database().ref(path).transaction(make(rule), undefined, false);
    return { committed: result.committed, value: result.snapshot.val() };
  },
  // `count` transactions of one rule on one path, all started at once; answers how many committed and the
  // value each of them committed or left.
  async transactions({ path, rule, count }) {
    const make = rule && transactionRules[rule.op];
    if (!make) throw new Error(`unknown transaction rule ${JSON.stringify(rule)}`);
    const ref = database().ref(path);
    const results = await Promise.all(
      Array.from({ length: count }, () => ref.transaction(make(rule), undefined, false)),
    );
    return {
      committed: results.filter((r) => r.committed).length,
      values: results.map((r) => r.snapshot.val()),
    };
  },
  async onDisconnectRemove({ path }) {
    await database().ref(path).onDisconnect().remove();
    return {};
  },
  async goOffline() {
    database().goOffline();
    return {};
  },
  async goOnline() {
    database().goOnline();
    return {};
  },
  async signInAnonymously() {
    const credential = await firebaseApp().auth().signInAnonymously();
    // The user id only: tokens stay inside this process.
    return { uid: credential.user.uid };
  },
  async setDocument({ path, data, merge }) {
    await firestore().doc(path).set(toFirestore(data), { merge: !!merge });
    return {};
  },
  async deleteDocument({ path }) {
    await firestore().doc(path).delete();
    return {};
  },
  async getDocument({ path }) {
    const snapshot = await firestore().doc(path).get();
    return snapshot.exists ? { exists: true, data: fromFirestore(snapshot.data()) } : { exists: false };
  },
};

// Commands run one after the other, in the order they came; watch events come in between.
async function runLine(line) {
  let command;
  try {
    command = JSON.parse(line);
  } catch (e) {
    write({ ok: false, error: `not JSON: ${e.message}` });
    return;
  }
  const id = command.id === undefined ? null : command.id;
  const run = commands[command.cmd];
  if (!run) {
    write({ id, ok: false, error: `unknown command ${JSON.stringify(command.cmd)}` });
    return;
  }
  try {
    write({ id, ok: true, ...(await run(command)) });
  } catch (e) {
    write({ id, ok: false, error: String((e && e.message) || e), code: e && e.code });
  }
}

let queue = Promise.resolve();
const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (line.trim() !== '') queue = queue.then(() => runLine(line));
});
// The test closing its end ends this client, and with it its connection.
input.on('close', () => queue.then(() => process.exit(0)));
write({ event: 'ready' });

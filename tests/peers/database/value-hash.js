'use strict';
// The hash a Realtime Database client sends with a transaction's write ("h"): the server applies the write
// only while the value at the path still has this hash. It is computed here the way the JavaScript client
// computes it for its cached node (LeafNode.hash / ChildrenNode.hash), from the exported value, that is the
// plain value with ".priority" and ".value" keys where priorities are set:
//   leaf:     [priority:<prio>:]<typeof>:<number as IEEE 754 hex | text | true/false>
//   children: [priority:<prio>:] followed by ":<key>:<child hash>" for every child with a hash, children
//             in priority order (no priority, then numbers, then texts; ties by key name order)
// and the SHA-1 of that text, base64-encoded. The empty value hashes to "".
const crypto = require('crypto');

function sha1Base64(text) {
  return crypto.createHash('sha1').update(text, 'utf8').digest('base64');
}

// The big-endian IEEE 754 form of a double, 16 lowercase hex digits; -0 keeps its sign bit.
function doubleHex(value) {
  const buffer = Buffer.alloc(8);
  buffer.writeDoubleBE(value, 0);
  return buffer.toString('hex');
}

function priorityText(priority) {
  return typeof priority === 'number' ? `number:${doubleHex(priority)}` : `string:${priority}`;
}

// A key that reads as a 32-bit integer sorts numerically before every other key.
const integerKey = /^-?(0*)\d{1,10}$/;
function keyAsInteger(key) {
  if (!integerKey.test(key)) return null;
  const n = Number(key);
  return n >= -2147483648 && n <= 2147483647 ? n : null;
}

function compareKeys(a, b) {
  if (a === b) return 0;
  const ai = keyAsInteger(a);
  const bi = keyAsInteger(b);
  if (ai !== null && bi !== null) return ai - bi === 0 ? a.length - b.length : ai - bi;
  if (ai !== null) return -1;
  if (bi !== null) return 1;
  return a < b ? -1 : 1;
}

function priorityOf(value) {
  if (value !== null && typeof value === 'object' && '.priority' in value) {
    const p = value['.priority'];
    return p === undefined ? null : p;
  }
  return null;
}

// Priority order: no priority first, then numeric priorities ascending, then text priorities; ties by key.
function comparePriorities(a, b) {
  const rank = (p) => (p === null ? 0 : typeof p === 'number' ? 1 : 2);
  if (rank(a) !== rank(b)) return rank(a) - rank(b);
  if (a === null || a === b) return 0;
  return a < b ? -1 : 1;
}

function isLeaf(value) {
  return value === null || typeof value !== 'object' || '.value' in value;
}

function valueHash(value) {
  if (value === null || value === undefined) return '';
  const priority = priorityOf(value);
  let text = priority === null ? '' : `priority:${priorityText(priority)}:`;
  if (isLeaf(value)) {
    const leaf = typeof value === 'object' ? value['.value'] : value;
    if (leaf === null || leaf === undefined) return priority === null ? '' : sha1Base64(text);
    text += `${typeof leaf}:`;
    text += typeof leaf === 'number' ? doubleHex(leaf) : String(leaf);
    return sha1Base64(text);
  }
  const keys = Object.keys(value).filter((k) => k !== '.priority' && value[k] !== null && value[k] !== undefined);
  keys.sort((a, b) => comparePriorities(priorityOf(value[a]), priorityOf(value[b])) || compareKeys(a, b));
  for (const key of keys) {
    const child = valueHash(value[key]);
    if (child !== '') text += `:${key}:${child}`;
  }
  return text === '' ? '' : sha1Base64(text);
}

module.exports = { valueHash, compareKeys };

// Helpers that the test harness calls through the DevTools protocol. Each one
// resolves with plain data (never rejects), so a failed exchange reaches the
// harness as {error: <the browser's own text>} instead of an exception.
'use strict';

const HOST = 'com.quendra.video_downloader';
const CHUNK = 524288;

// The byte at position `index` of a test stream. Positional, so the worker and
// the harness derive the same bytes for any piece without sharing state.
function streamByte(seed, index) {
  let h = Math.imul((index + seed) | 0, 0x9e3779b1);
  h ^= h >>> 15;
  h = Math.imul(h, 0x85ebca77);
  h ^= h >>> 13;
  return h & 0xff;
}

function streamPiece(seed, offset, length) {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) bytes[i] = streamByte(seed, offset + i);
  return bytes;
}

function toBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

function lastErrorText() {
  const error = chrome.runtime.lastError;
  return error ? error.message : undefined;
}

// One request, one reply: the browser starts a host process for this call only.
function oneShot(request, host = HOST) {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(host, request, (reply) => {
      const error = lastErrorText();
      resolve(error !== undefined ? { error } : { reply });
    });
  });
}

// Open ports by number. Every port queues what arrives (replies and the final
// disconnect) so that each send can wait for exactly the next event.
const ports = new Map();
let nextPort = 1;

function nextEvent(entry) {
  if (entry.events.length > 0) return Promise.resolve(entry.events.shift());
  if (entry.closed) return Promise.resolve({ closed: true, error: entry.closeError });
  return new Promise((resolve) => entry.waiters.push(resolve));
}

function deliver(entry, event) {
  const waiter = entry.waiters.shift();
  if (waiter) waiter(event);
  else entry.events.push(event);
}

function openPort(host = HOST) {
  const port = chrome.runtime.connectNative(host);
  const entry = { port, events: [], waiters: [], closed: false, closeError: undefined };
  port.onMessage.addListener((reply) => deliver(entry, { reply }));
  port.onDisconnect.addListener(() => {
    entry.closed = true;
    entry.closeError = lastErrorText() || 'disconnected';
    deliver(entry, { closed: true, error: entry.closeError });
    for (const waiter of entry.waiters.splice(0)) {
      waiter({ closed: true, error: entry.closeError });
    }
  });
  const id = nextPort++;
  ports.set(id, entry);
  return id;
}

function entryOf(id) {
  const entry = ports.get(id);
  if (!entry) throw new Error(`no port ${id}`);
  return entry;
}

// Opens a port, sends the first message and waits for the first event.
async function open(request, host = HOST) {
  const id = openPort(host);
  entryOf(id).port.postMessage(request);
  return { port: id, ...(await nextEvent(entryOf(id))) };
}

async function send(id, message) {
  const entry = entryOf(id);
  if (entry.closed) return { closed: true, error: entry.closeError };
  entry.port.postMessage(message);
  return nextEvent(entry);
}

function sendPiece(id, seed, offset, length) {
  return send(id, { Chunk: toBase64(streamPiece(seed, offset, length)) });
}

function disconnect(id) {
  const entry = entryOf(id);
  entry.port.disconnect();
  ports.delete(id);
  return true;
}

// A whole streamed save, stop and wait: the request, every piece of `total`
// bytes, then the closing message. Pieces are encoded before the clock starts,
// so `ms` measures the exchange alone. Any reply with "error", or the port
// closing, ends the exchange early.
async function streamSave(request, { seed = 1, total = request.TotalBytes, reusePiece = false, host = HOST } = {}) {
  const pieces = [];
  if (reusePiece) {
    const piece = toBase64(streamPiece(seed, 0, CHUNK));
    for (let offset = 0; offset < total; offset += CHUNK) {
      pieces.push(total - offset >= CHUNK ? piece : toBase64(streamPiece(seed, 0, total - offset)));
    }
  } else {
    for (let offset = 0; offset < total; offset += CHUNK) {
      pieces.push(toBase64(streamPiece(seed, offset, Math.min(CHUNK, total - offset))));
    }
  }
  const started = performance.now();
  const replies = [];
  const first = await open(request, host);
  const id = first.port;
  const finish = (extra) => {
    if (ports.has(id)) disconnect(id);
    return { replies, ms: performance.now() - started, ...extra };
  };
  if (first.closed) return finish({ error: first.error });
  replies.push(first.reply);
  if ('error' in first.reply) return finish({});
  for (const piece of [...pieces.map((Chunk) => ({ Chunk })), { Finish: true }]) {
    const event = await send(id, piece);
    if (event.closed) return finish({ error: event.error });
    replies.push(event.reply);
    if ('error' in event.reply) return finish({});
  }
  return finish({});
}

// Median round trip of `count` one-shot requests, measured in the browser.
async function timeOneShot(request, count, host = HOST) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const started = performance.now();
    const result = await oneShot(request, host);
    times.push(performance.now() - started);
    if (result.error !== undefined) return { error: result.error, times };
  }
  return { times };
}

self.vn = { oneShot, open, send, sendPiece, disconnect, streamSave, timeOneShot };

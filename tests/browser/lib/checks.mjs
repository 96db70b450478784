// Shared steps of the browser cases.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { pollUntil } from './browser.mjs';

export { pollUntil };

export function randomId() {
  return randomBytes(16).toString('hex');
}

// The host's reply to a one-shot request; a browser-side failure is a test failure.
export async function ask(worker, request) {
  const result = await worker.oneShot(request);
  assert.ok('reply' in result, `${JSON.stringify(request)} got no reply: ${result.error}`);
  return result.reply;
}

export async function statusOf(worker, id) {
  const reply = await ask(worker, { Action: 'statusBatch', IDs: [id] });
  return reply.statuses[id];
}

// Polls "statusBatch" through the browser until the status leaves "running".
export function finalStatus(worker, id, timeoutMs = 180000) {
  return pollUntil(async () => {
    const status = await statusOf(worker, id);
    return status.state === 'running' ? undefined : status;
  }, { what: `download ${id} to end`, timeoutMs, intervalMs: 200 });
}

export function entries(folder) {
  return fs.existsSync(folder) ? fs.readdirSync(folder).sort() : [];
}

export function stateFiles(stateDir, id) {
  return entries(stateDir).filter((name) => name.startsWith(id));
}

export function makeFolder(...parts) {
  const folder = path.join(...parts);
  fs.mkdirSync(folder, { recursive: true });
  return folder;
}

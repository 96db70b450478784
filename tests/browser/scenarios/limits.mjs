// The reply size limit as the browser enforces it (1048576 bytes of JSON):
// a statusBatch reply near it arrives whole, and one whose records would not
// fit arrives all the same, with as many records as fit, the others left for
// the next poll; the browser never waits for a reply that is not written.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { ask, randomId } from '../lib/checks.mjs';

const LIMIT = 1048576;
const IDS = 250;

// 250 "error" status files whose messages make the "statusBatch" reply for
// all of them exactly `size` bytes long. Returns the request and the reply
// expected for it.
function statusFilesForReplyOf(stateDir, size) {
  const ids = Array.from({ length: IDS }, () => randomId());
  const stub = (message) => ({ state: 'error', message, filesExist: false });
  const replyWith = (messages) => ({
    statuses: Object.fromEntries(ids.map((id, i) => [id, stub(messages[i])])),
    telegramBotSave: true,
    telegramDirectSave: true,
    telegramSave: true,
    telegramStableFolder: true,
  });
  // Distinct ASCII prefixes (nothing the encoder escapes), padded to length.
  const prefixes = ids.map((_, i) => `message ${i} `);
  const spare = size - Buffer.byteLength(JSON.stringify(replyWith(prefixes)));
  assert.ok(spare >= 0);
  const messages = prefixes.map((prefix, i) =>
    prefix + 'x'.repeat(Math.floor(spare / IDS) + (i < spare % IDS ? 1 : 0)));
  const expected = replyWith(messages);
  assert.equal(Buffer.byteLength(JSON.stringify(expected)), size);

  fs.mkdirSync(stateDir, { recursive: true, mode: 0o700 });
  ids.forEach((id, i) => {
    fs.writeFileSync(path.join(stateDir, `${id}.status`),
      JSON.stringify({ state: 'error', message: messages[i] }), { mode: 0o600 });
  });
  return { request: { Action: 'statusBatch', IDs: ids }, expected };
}

export default [
  {
    name: 'a statusBatch reply just under the limit arrives whole',
    async run({ primary, stateDir }) {
      const { request, expected } = statusFilesForReplyOf(stateDir, LIMIT - 8192);
      assert.deepEqual(await ask(primary, request), expected);
    },
  },
  {
    name: 'a statusBatch whose records would not fit a frame answers with those that fit',
    async run({ primary, stateDir }) {
      const { request, expected } = statusFilesForReplyOf(stateDir, LIMIT + 1);
      const reply = await ask(primary, request);
      assert.ok(Buffer.byteLength(JSON.stringify(reply)) <= LIMIT);
      const answered = Object.keys(reply.statuses);
      assert.ok(answered.length > 200 && answered.length < IDS, `${answered.length} answered`);
      // The first ones in key order, each whole.
      const inOrder = Object.keys(expected.statuses).sort();
      assert.deepEqual(answered.sort(), inOrder.slice(0, answered.length));
      for (const id of answered) assert.deepEqual(reply.statuses[id], expected.statuses[id]);
    },
  },
];

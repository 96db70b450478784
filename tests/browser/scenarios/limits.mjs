// The reply size limit as the browser enforces it: a reply of exactly
// 1048576 bytes of JSON must arrive whole; one byte more must not be written
// at all (the host exits without a reply rather than sending a frame the
// browser would reject).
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
    name: 'a statusBatch reply of exactly 1 MiB arrives whole',
    async run({ primary, stateDir }) {
      const { request, expected } = statusFilesForReplyOf(stateDir, LIMIT);
      const reply = await ask(primary, request);
      assert.equal(Buffer.byteLength(JSON.stringify(reply)), LIMIT);
      assert.deepEqual(reply, expected);
    },
  },
  {
    name: 'a statusBatch reply one byte over 1 MiB is not written at all',
    async run({ primary, stateDir }) {
      const { request } = statusFilesForReplyOf(stateDir, LIMIT + 1);
      // A frame over the limit would make the browser report a communication
      // error; a host that writes nothing and exits is reported like this.
      assert.deepEqual(await primary.oneShot(request), { error: 'Native host has exited.' });
    },
  },
];

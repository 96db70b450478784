// Telegram saves as the extension makes them: streamed over one connectNative
// port in 512 KiB pieces, or staged as a finished file in "Quendra-Telegram".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { ask, entries, makeFolder, pollUntil, randomId, stateFiles, statusOf } from '../lib/checks.mjs';
import { PIECE, streamBytes } from '../lib/stream.mjs';

const FOLDER = 'Browser_-1001234567890';
const FILENAME = 'clip_20250301-1234.mp4';

function streamRequest(id, directory, totalBytes) {
  return {
    Action: 'receiveTelegramDownload', ID: id, Directory: directory,
    Folder: FOLDER, Filename: FILENAME, TotalBytes: totalBytes,
  };
}

const partials = (folder) => entries(folder).filter((name) => name.endsWith('.partial'));

export default [
  {
    name: 'a streamed save of two pieces and one byte arrives byte for byte',
    async run({ primary, work, stateDir }) {
      const id = randomId();
      const directory = makeFolder(work, 'streamed');
      const total = 2 * PIECE + 1;
      const result = await primary.call('streamSave', streamRequest(id, directory, total), { seed: 7 });
      assert.deepEqual(result.replies,
        [{ ready: true }, { ok: true }, { ok: true }, { ok: true }, { id }], JSON.stringify(result));
      assert.equal(result.error, undefined);

      const target = path.join(directory, 'Telegram', FOLDER);
      const file = path.join(target, FILENAME);
      assert.ok(fs.readFileSync(file).equals(streamBytes(7, 0, total)), 'the saved bytes differ from the sent ones');
      assert.deepEqual(entries(target), [FILENAME]);
      assert.deepEqual(await statusOf(primary, id),
        { state: 'done', files: [file], filesExist: true, totalBytes: total, progress: 100 });
      assert.equal(fs.readFileSync(path.join(stateDir, `${id}.directory`), 'utf8'), target);
      // Recorded once: the same ID cannot be streamed again.
      const again = await primary.call('streamSave', streamRequest(id, directory, 1), { seed: 7 });
      assert.deepEqual(again.replies, [{ error: 'This Telegram download has already been recorded.' }]);
    },
  },
  {
    name: 'a port disconnected midway leaves no partial file and records nothing',
    async run({ primary, work, stateDir }) {
      const id = randomId();
      const directory = makeFolder(work, 'disconnected');
      const target = path.join(directory, 'Telegram', FOLDER);
      const opened = await primary.call('open', streamRequest(id, directory, 2 * PIECE));
      assert.deepEqual(opened.reply, { ready: true }, JSON.stringify(opened));
      const port = opened.port;
      assert.deepEqual(await primary.call('sendPiece', port, 3, 0, PIECE), { reply: { ok: true } });
      assert.equal(partials(target).length, 1, `no partial file while receiving: ${entries(target)}`);

      await primary.call('disconnect', port);
      await pollUntil(() => partials(target).length === 0,
        { what: 'the partial file to go after the disconnect', timeoutMs: 10000 });
      assert.deepEqual(entries(target), []);
      assert.deepEqual(stateFiles(stateDir, id), [`${id}.lock`]);
      assert.equal((await statusOf(primary, id)).message, 'Download task was not found.');

      // Nothing recorded, so the same ID may be sent again.
      const retry = await primary.call('streamSave', streamRequest(id, directory, 5), { seed: 3 });
      assert.deepEqual(retry.replies, [{ ready: true }, { ok: true }, { id }], JSON.stringify(retry));
    },
  },
  {
    name: 'a staged save adopts the file the browser left in Quendra-Telegram',
    async run({ primary, work }) {
      const id = randomId();
      const staging = makeFolder(work, 'browser-downloads', 'Quendra-Telegram');
      const source = path.join(staging, `${id}.mp4`);
      const bytes = streamBytes(11, 0, 300000);
      fs.writeFileSync(source, bytes);
      const directory = makeFolder(work, 'staged');
      const request = {
        Action: 'saveTelegramDownload', ID: id, Source: source, Directory: directory,
        Folder: FOLDER, Filename: FILENAME, TotalBytes: bytes.length,
      };
      assert.deepEqual(await ask(primary, request), { id });
      const file = path.join(directory, 'Telegram', FOLDER, FILENAME);
      assert.ok(fs.readFileSync(file).equals(bytes), 'the placed file differs from the staged one');
      assert.ok(fs.readFileSync(source).equals(bytes), 'the staged file was changed');
      assert.deepEqual(await statusOf(primary, id),
        { state: 'done', files: [file], filesExist: true, totalBytes: bytes.length, progress: 100 });
      // The same request again is recognised as the same save.
      assert.deepEqual(await ask(primary, request), { id });
      assert.deepEqual(await ask(primary, { ...request, TotalBytes: bytes.length + 1 }),
        { error: 'This Telegram download has already been recorded.' });
    },
  },
];

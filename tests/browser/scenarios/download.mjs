// The download road with the real yt-dlp and ffmpeg against the harness's
// web server on 127.0.0.1: the host answers at once, the detached worker runs
// on after the browser has killed the host, and "statusBatch" follows it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { ask, entries, finalStatus, makeFolder, pollUntil, stateFiles, statusOf } from '../lib/checks.mjs';

const ID = /^[0-9a-f]{32}$/;
const NUMBER = /^[0-9]{8}-[0-9]{10}$/;

async function startDownload(primary, request) {
  const reply = await ask(primary, { Action: 'download', ...request });
  assert.match(reply.id ?? '', ID, JSON.stringify(reply));
  assert.match(reply.number ?? '', NUMBER, JSON.stringify(reply));
  assert.deepEqual(Object.keys(reply).sort(), ['id', 'number']);
  return reply;
}

export default [
  {
    name: 'a download runs to the end and leaves only the named file',
    async run({ primary, server, clip, work, stateDir }) {
      const folder = makeFolder(work, 'downloads');
      const { id, number } = await startDownload(primary, {
        URL: `${server.base}/media/clip.mp4`,
        Referer: `${server.base}/page.html`,
        Directory: `${folder}/`,
        Title: 'Browser: clip',
      });
      const status = await finalStatus(primary, id);
      const file = path.join(folder, `Browser_ clip_${number}.mp4`);
      assert.deepEqual(status, {
        state: 'done', files: [file], filesExist: true, totalBytes: clip.length, progress: 100,
      });
      assert.ok(fs.readFileSync(file).equals(clip), 'the saved file differs from the served one');
      assert.deepEqual(entries(folder), [path.basename(file)]);
      assert.deepEqual(stateFiles(stateDir, id), [`${id}.directory`, `${id}.status`]);
    },
  },
  {
    name: 'a download cancelled midway ends "cancelled" with nothing left',
    async run({ primary, server, work, stateDir }) {
      const folder = makeFolder(work, 'cancelled');
      const { id } = await startDownload(primary, {
        URL: `${server.base}/media/held.mp4`,
        Directory: folder,
        Title: 'held',
      });
      // The server sends a first part and then holds: wait until the worker
      // has reported bytes, so the cancel surely meets a running yt-dlp.
      await pollUntil(async () => {
        const status = await statusOf(primary, id);
        assert.equal(status.state, 'running', JSON.stringify(status));
        return status.downloadedBytes > 0;
      }, { what: 'the held download to report progress', timeoutMs: 60000, intervalMs: 200 });
      assert.deepEqual(await ask(primary, { Action: 'cancel', ID: id }), { ok: true });
      const cancelling = await statusOf(primary, id);
      if (cancelling.state === 'running') assert.equal(cancelling.cancelling, true, JSON.stringify(cancelling));

      assert.deepEqual(await finalStatus(primary, id, 60000),
        { state: 'cancelled', message: 'Download canceled.', filesExist: false });
      assert.deepEqual(entries(folder), [], 'the cancelled download left files in the save folder');
      assert.deepEqual(stateFiles(stateDir, id), [`${id}.directory`, `${id}.status`]);
      // Cancelling a cancelled download is fine.
      assert.deepEqual(await ask(primary, { Action: 'cancel', ID: id }), { ok: true });
    },
  },
  {
    name: 'resolve finds the media URL of a page with a <video> tag',
    async run({ primary, server }) {
      assert.deepEqual(await ask(primary, { Action: 'resolve', URL: `${server.base}/page.html` }),
        { url: `${server.base}/media/clip.mp4`, silent: false });
      assert.deepEqual(await ask(primary, { Action: 'resolve', URL: `${server.base}/missing.html` }),
        { error: "The site has nothing at this address (HTTP 404 Not Found): open the video's page again and save it from there." });
    },
  },
];

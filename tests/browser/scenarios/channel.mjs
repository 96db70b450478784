// One-shot requests through sendNativeMessage: the host as the browser really
// starts it (origin argument, host folder as working directory, only fds 0-2).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { ask, entries, makeFolder, randomId, stateFiles } from '../lib/checks.mjs';

const FEATURES = {
  telegramSave: true,
  telegramBotSave: true,
  telegramStableFolder: true,
  telegramDirectSave: true,
};

export default [
  {
    name: 'statusBatch without IDs reports the version and the four features',
    async run({ primary }) {
      for (const request of [
        { Action: 'statusBatch' },
        { Action: 'statusBatch', IDs: [] },
        { Action: 'statusBatch', IDs: null },
      ]) {
        assert.deepEqual(await ask(primary, request),
          { statuses: {}, ...FEATURES, version: '1.2.44' }, JSON.stringify(request));
      }
    },
  },
  {
    name: 'statusBatch reports an unknown ID as not found and skips malformed ones',
    async run({ primary }) {
      const id = randomId();
      assert.deepEqual(await ask(primary, { Action: 'statusBatch', IDs: [id, id.toUpperCase(), ` ${id}`] }), {
        statuses: { [id]: { state: 'error', message: 'Download task was not found.', filesExist: false } },
        ...FEATURES,
      });
    },
  },
  {
    name: 'validateDirectory answers the cleaned folder or the reason it is refused',
    async run({ primary, work }) {
      const folder = makeFolder(work, 'validate', 'saves');
      const file = path.join(work, 'validate', 'a-file');
      fs.writeFileSync(file, 'x');
      const cases = [
        [`${work}//validate/./saves/`, { directory: folder }],
        [`${work}/validate/other/../saves`, { directory: folder }],
        ['validate/saves', { error: 'Enter an absolute macOS folder path.' }],
        [path.join(work, 'validate', 'missing'), { error: 'The download folder does not exist or is inaccessible.' }],
        [file, { error: 'The download folder does not exist or is inaccessible.' }],
      ];
      for (const [directory, expected] of cases) {
        assert.deepEqual(await ask(primary, { Action: 'validateDirectory', Directory: directory }),
          expected, directory);
      }
    },
  },
  {
    name: 'an unrecognised action is answered in the host\'s own words',
    async run({ primary, stateDir }) {
      const before = entries(stateDir);
      for (const request of [
        { Action: 'Statusbatch' },
        { Action: 'statusBatch ' },
        { Action: '' },
        { URL: 'https://example.com/video' },
      ]) {
        assert.deepEqual(await ask(primary, request), { error: '未知操作。' }, JSON.stringify(request));
      }
      assert.deepEqual(entries(stateDir), before, 'an unrecognised action wrote into the state folder');
    },
  },
  {
    name: 'cancel and reveal refuse what they cannot act on',
    async run({ primary, stateDir }) {
      const unknown = randomId();
      const finished = randomId();
      fs.mkdirSync(stateDir, { recursive: true, mode: 0o700 });
      fs.writeFileSync(path.join(stateDir, `${finished}.status`),
        JSON.stringify({ state: 'done', files: ['/nonexistent/clip.mp4'], totalBytes: 5, progress: 100 }));
      const cases = [
        ['cancel', 'not-an-id', 'Invalid download ID.'],
        ['cancel', unknown.toUpperCase(), 'Invalid download ID.'],
        ['cancel', unknown, 'This download cannot be canceled.'],
        ['cancel', finished, 'This download cannot be canceled.'],
        ['reveal', `${unknown}\n`, 'Invalid download ID.'],
        ['reveal', unknown, 'Could not open the download location in Finder.'],
        ['reveal', finished, 'Could not open the download location in Finder.'],
      ];
      for (const [action, id, error] of cases) {
        assert.deepEqual(await ask(primary, { Action: action, ID: id }), { error }, `${action} ${JSON.stringify(id)}`);
      }
      assert.deepEqual(stateFiles(stateDir, unknown), [], 'a refused cancel left a file behind');
      assert.deepEqual(stateFiles(stateDir, finished), [`${finished}.status`]);
    },
  },
  {
    name: 'the host refuses an extension that the manifest lets through',
    async run({ other, stateDir }) {
      const before = entries(stateDir);
      // The browser accepts the origin (it is in allowed_origins), so the
      // refusal can only come from the host's own list: it exits without a
      // reply, and without reading. Which of its two messages the browser
      // gives depends on whether the host had exited before the browser
      // wrote the request (a write to a closed pipe) or after.
      const refusals = ['Native host has exited.', 'Error when communicating with the native messaging host.'];
      for (const request of [{ Action: 'statusBatch' }, { Action: 'validateDirectory', Directory: '/' }]) {
        const reply = await other.oneShot(request);
        assert.deepEqual(Object.keys(reply), ['error']);
        assert.ok(refusals.includes(reply.error), `unexpected refusal: ${reply.error}`);
      }
      assert.deepEqual(entries(stateDir), before);
    },
  },
];

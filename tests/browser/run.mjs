#!/usr/bin/env node
// End-to-end cases of the host driven by a real headless Chromium through the
// test extension. Usage:
//   node run.mjs --host <built vornelle-host> --origins <a,b,c> [--group NAME]…
//                [--chromium /usr/bin/chromium] [--only "case name"]
// --origins is the list the host was built with; the run is skipped (exit 77)
// when it lacks the test extension, or when Chromium is missing.
// Ends with the line "N passed, N failed" and a non-zero status on failure.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { EXTENSIONS, openSession, originOf } from './lib/session.mjs';
import { startServer } from './lib/server.mjs';
import channelCases from './scenarios/channel.mjs';
import downloadCases from './scenarios/download.mjs';
import limitCases from './scenarios/limits.mjs';
import telegramCases from './scenarios/telegram.mjs';

const GROUPS = {
  channel: channelCases,
  limits: limitCases,
  download: downloadCases,
  telegram: telegramCases,
};
const SKIP_STATUS = 77;
// A case that hangs fails on its own, well before CTest's limit would end the
// harness without its clean-up.
const CASE_LIMIT_MS = 240000;

function skipRun(reason) {
  console.log(`BROWSER TESTS SKIPPED: ${reason}`);
  process.exit(SKIP_STATUS);
}

const { values: options } = parseArgs({
  options: {
    host: { type: 'string' },
    origins: { type: 'string', default: '' },
    group: { type: 'string', multiple: true },
    only: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
  },
});

if (!options.host || !path.isAbsolute(options.host)) {
  console.error('--host must name the built host by its absolute path');
  process.exit(2);
}
if (!fs.existsSync(options.host)) {
  console.error(`the host ${options.host} does not exist; build it first`);
  process.exit(2);
}
try {
  fs.accessSync(options.chromium, fs.constants.X_OK);
} catch {
  skipRun(`${options.chromium} is not installed (scripts/install-deps.sh --browser installs it)`);
}
const testOrigin = originOf(EXTENSIONS.primary);
const builtOrigins = options.origins.split(',').filter(Boolean);
if (!builtOrigins.includes(testOrigin)) {
  skipRun(`the host was built without the test extension's origin ${testOrigin}; ` +
    'configure with -DVORNELLE_ALLOWED_ORIGINS holding it (scripts/test.sh does)');
}
if (builtOrigins.includes(originOf(EXTENSIONS.other))) {
  console.error('the second test extension must not be among the host\'s allowed origins');
  process.exit(2);
}

const groups = options.group ?? Object.keys(GROUPS);
const cases = [];
for (const group of groups) {
  if (!GROUPS[group]) {
    console.error(`no group ${group}; groups: ${Object.keys(GROUPS).join(', ')}`);
    process.exit(2);
  }
  for (const c of GROUPS[group]) {
    if (!options.only || c.name === options.only) cases.push({ ...c, group });
  }
}

// A short real MP4 made by ffmpeg, served as the video of the site.
function makeClip(folder) {
  const file = path.join(folder, 'clip.mp4');
  execFileSync('/usr/bin/ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-nostdin', '-f', 'lavfi',
    '-i', 'testsrc=duration=1:size=160x120:rate=10', '-pix_fmt', 'yuv420p',
    '-c:v', 'libx264', '-movflags', '+faststart', file,
  ], { stdio: ['ignore', 'ignore', 'inherit'] });
  return fs.readFileSync(file);
}

let passed = 0;
let failed = 0;
let session;
let server;
try {
  session = await openSession({ hostPath: options.host, chromium: options.chromium });
  const clip = makeClip(session.work);
  server = await startServer(clip);
  const context = { ...session, session, server, clip, hostPath: options.host };
  for (const c of cases) {
    const label = `${c.group}: ${c.name}`;
    if (c.skip) {
      console.log(`skipped  ${label} (${c.skip})`);
      continue;
    }
    const mark = session.browser.stderrMark();
    const started = Date.now();
    try {
      await withinLimit(c.run(context), CASE_LIMIT_MS);
      passed++;
      console.log(`ok       ${label} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    } catch (error) {
      failed++;
      console.log(`FAILED   ${label}\n${indent(error.stack ?? String(error))}`);
      const stderr = session.browser.stderrSince(mark).trim();
      console.log(stderr ? `  browser stderr during the case:\n${indent(stderr, 4)}`
        : '  (the browser wrote nothing on stderr during the case)');
    }
  }
} catch (error) {
  failed++;
  console.log(`FAILED   setting up the browser session\n${indent(error.stack ?? String(error))}`);
} finally {
  if (server) await server.close();
  if (session) await session.close();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);

async function withinLimit(running, limitMs) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the case did not end within ${limitMs / 1000} s`)), limitMs);
  });
  try {
    return await Promise.race([running, expired]);
  } finally {
    clearTimeout(timer);
  }
}

function indent(text, by = 2) {
  return text.split('\n').map((line) => ' '.repeat(by) + line).join('\n');
}

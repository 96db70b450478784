#!/usr/bin/env node
// Measures, through one headless Chromium and the test extension, what the
// browser's native-messaging path costs with our host against a minimal C
// host (minimal_host.c, built here with cc):
//   - the median round trip of one-shot requests ("statusBatch" without IDs);
//   - the throughput of a streamed Telegram save, stop and wait in 512 KiB
//     pieces, our host against a C host that discards the pieces and one that
//     does only the work a save cannot skip (decode, write, flush).
// Run on demand (it is not a test):
//   node bench/browser/bench.mjs --host <vornelle-host built with the test
//        extension's origin> [--rounds 6] [--per-round 10] [--megabytes 32] [--saves 9]
//        [--warmup-saves 6]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { openSession } from '../../tests/browser/lib/session.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const MINIMAL = 'com.quendra.bench_minimal';
const SAVING = 'com.quendra.bench_saving';
const OURS = 'com.quendra.video_downloader';

const { values: options } = parseArgs({
  options: {
    host: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    rounds: { type: 'string', default: '6' },
    'per-round': { type: 'string', default: '10' },
    megabytes: { type: 'string', default: '32' },
    saves: { type: 'string', default: '9' },
    'warmup-saves': { type: 'string', default: '6' },
  },
});
if (!options.host || !path.isAbsolute(options.host)) {
  console.error('--host must name the built vornelle-host by its absolute path');
  process.exit(2);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const buildDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornelle-bench-'));
let session;
try {
  const minimalHost = path.join(buildDir, 'minimal_host');
  execFileSync('cc', ['-O2', '-I', path.join(here, '..'), '-o', minimalHost, path.join(here, 'minimal_host.c')], { stdio: 'inherit' });
  const savingHost = path.join(buildDir, 'saving_host');
  execFileSync('cc', ['-O2', '-I', path.join(here, '..'), '-o', savingHost, path.join(here, 'saving_host.c')], { stdio: 'inherit' });
  session = await openSession({
    hostPath: options.host, chromium: options.chromium,
    extraHosts: [{ name: MINIMAL, path: minimalHost }, { name: SAVING, path: savingHost }],
  });
  const { primary } = session;

  // One-shot round trips, the two hosts in alternating rounds so that any
  // drift of the machine's load falls on both alike. The first round warms up.
  const request = { Action: 'statusBatch' };
  const times = { [OURS]: [], [MINIMAL]: [] };
  const rounds = Number(options.rounds);
  const perRound = Number(options['per-round']);
  for (let round = 0; round <= rounds; round++) {
    for (const host of [OURS, MINIMAL]) {
      const result = await primary.call('timeOneShot', request, perRound, host);
      if (result.error) throw new Error(`${host}: ${result.error}`);
      if (round > 0) times[host].push(...result.times);
    }
  }

  // Streamed saves: the same piece repeated, encoded before the clock starts.
  // The three hosts take turns; the first saves warm the browser up (its
  // message path gets several times faster after a few saves).
  const total = Number(options.megabytes) * 1024 * 1024;
  const folder = path.join(session.work, 'bench');
  fs.mkdirSync(folder);
  const savers = [OURS, MINIMAL, SAVING];
  const rates = Object.fromEntries(savers.map((host) => [host, []]));
  const warmup = Number(options['warmup-saves']);
  for (let i = 0; i < warmup + Number(options.saves); i++) {
    for (const host of savers) {
      const id = [...crypto.getRandomValues(new Uint8Array(16))]
        .map((b) => b.toString(16).padStart(2, '0')).join('');
      const save = {
        Action: 'receiveTelegramDownload', ID: id, Directory: folder,
        Folder: 'Bench_-100123', Filename: `bench_20250301-${String(1000 + i)}.mp4`, TotalBytes: total,
      };
      const result = await primary.call('streamSave', save, { seed: i, reusePiece: true, host });
      const last = result.replies.at(-1);
      if (result.error || !last || 'error' in last) {
        throw new Error(`${host}: streamed save failed: ${result.error ?? JSON.stringify(last)}`);
      }
      if (i >= warmup) rates[host].push(total / 1e6 / (result.ms / 1000));
      fs.rmSync(path.join(folder, 'Telegram'), { recursive: true, force: true });
    }
  }

  const cpus = os.cpus();
  console.log(`machine: ${cpus.length} × ${cpus[0]?.model ?? 'unknown CPU'}, ` +
    `load average ${os.loadavg()[0].toFixed(1)}, ` +
    `${execFileSync(options.chromium, ['--version'], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim()}`);
  console.log(`one-shot round trip, median of ${rounds * perRound} ("statusBatch" without IDs):`);
  for (const host of [OURS, MINIMAL]) {
    console.log(`  ${host === OURS ? 'vornelle-host' : 'minimal C host'}: ${median(times[host]).toFixed(1)} ms` +
      ` (min ${Math.min(...times[host]).toFixed(1)}, max ${Math.max(...times[host]).toFixed(1)})`);
  }
  console.log(`streamed save of ${options.megabytes} MiB in 512 KiB pieces, ` +
    `median of ${options.saves} after ${warmup} warm-up saves:`);
  const names = {
    [OURS]: 'vornelle-host (checks, writes, syncs, places, records)',
    [MINIMAL]: 'minimal C host (discards)',
    [SAVING]: 'saving C host (decodes, writes, syncs)',
  };
  for (const host of savers) {
    console.log(`  ${names[host]}: ${median(rates[host]).toFixed(1)} MB/s ` +
      `(runs: ${rates[host].map((r) => r.toFixed(1)).join(', ')})`);
  }
  // Each save of ours ran right before one of each C host: the median of those
  // paired ratios is steadier than the ratio of the medians when the
  // browser's own speed drifts during the run.
  for (const host of [MINIMAL, SAVING]) {
    const ratios = rates[OURS].map((rate, i) => rate / rates[host][i]);
    console.log(`  paired ratio, ours to the ${host === MINIMAL ? 'minimal' : 'saving'} C host: ` +
      `median ${median(ratios).toFixed(2)} (pairs: ${ratios.map((r) => r.toFixed(2)).join(', ')})`);
  }
} finally {
  if (session) await session.close();
  fs.rmSync(buildDir, { recursive: true, force: true });
}

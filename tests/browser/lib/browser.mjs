// Headless Chromium driven over --remote-debugging-pipe (file descriptors 3
// and 4, NUL-terminated DevTools JSON), with the extension service workers as
// the place where test code runs. Built-in modules only.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const HOST_NAME = 'com.quendra.video_downloader';

// Polls `probe` until it returns a value other than undefined/false/null.
// Short pauses between probes; the limit is generous and the message says what
// was awaited and what the last probe saw.
export async function pollUntil(probe, { what, timeoutMs = 30000, intervalMs = 50 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last !== undefined && last !== false && last !== null) return last;
    if (Date.now() > deadline) {
      throw new Error(`gave up after ${timeoutMs / 1000} s waiting for ${what}` +
        (last !== undefined ? ` (last seen: ${JSON.stringify(last)})` : ''));
    }
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// The extension ID that Chromium derives from a manifest "key": the first 32
// hex digits of the SHA-256 of the DER public key, digits mapped 0-f to a-p.
export function extensionId(extensionDir) {
  const manifest = JSON.parse(fs.readFileSync(path.join(extensionDir, 'manifest.json'), 'utf8'));
  const digest = createHash('sha256').update(Buffer.from(manifest.key, 'base64')).digest('hex');
  return [...digest.slice(0, 32)].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
}

export function writeHostManifest(profileDir, name, hostPath, origins) {
  const folder = path.join(profileDir, 'NativeMessagingHosts');
  fs.mkdirSync(folder, { recursive: true });
  const manifest = {
    name,
    description: 'Vornelle host under test',
    path: hostPath,
    type: 'stdio',
    allowed_origins: origins,
  };
  fs.writeFileSync(path.join(folder, `${name}.json`), JSON.stringify(manifest, null, 2));
}

// Every process whose environment carries HOME=<home>: the browser, its
// helpers, the hosts it started and whatever those left running. The temporary
// HOME is unique to one harness run, so nothing of anyone else matches.
export function processesWithHome(home) {
  const wanted = Buffer.from(`HOME=${home}\0`);
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry) || Number(entry) === process.pid) continue;
    let environ;
    try {
      environ = fs.readFileSync(`/proc/${entry}/environ`);
    } catch {
      continue;  // gone, or not ours to read
    }
    if (environ.indexOf(wanted) === 0 || environ.indexOf(Buffer.concat([Buffer.from('\0'), wanted])) >= 0) {
      found.push(Number(entry));
    }
  }
  return found;
}

export async function killProcessesWithHome(home) {
  await pollUntil(() => {
    const left = processesWithHome(home);
    for (const pid of left) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    return left.length === 0;
  }, { what: `the processes of ${home} to end`, timeoutMs: 20000, intervalMs: 100 });
}

export class Browser {
  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.pending = new Map();
    this.input = Buffer.alloc(0);
    this.stderrText = '';
    this.exited = false;
    child.on('exit', (code, signal) => {
      this.exited = true;
      this.exitReason = signal ? `signal ${signal}` : `status ${code}`;
      for (const { reject, method } of this.pending.values()) {
        reject(new Error(`browser ended (${this.exitReason}) while waiting for ${method}`));
      }
      this.pending.clear();
    });
    child.stderr.on('data', (data) => { this.stderrText += data.toString('utf8'); });
    child.stdio[4].on('data', (data) => this.receive(data));
    child.stdio[3].on('error', () => {});
    child.stdio[4].on('error', () => {});
  }

  static launch({ chromium, home, profile, extensions, extraArgs = [] }) {
    const args = [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--remote-debugging-pipe', `--user-data-dir=${profile}`,
      `--load-extension=${extensions.join(',')}`, ...extraArgs, 'about:blank',
    ];
    const env = { ...process.env, HOME: home };
    const child = spawn(chromium, args, {
      env,
      stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'],
    });
    return new Browser(child);
  }

  get pid() { return this.child.pid; }

  // Where the browser's stderr stands now, to print only what one case produced.
  stderrMark() { return this.stderrText.length; }
  stderrSince(mark) { return this.stderrText.slice(mark); }

  receive(data) {
    this.input = Buffer.concat([this.input, data]);
    for (let end = this.input.indexOf(0); end >= 0; end = this.input.indexOf(0)) {
      const text = this.input.subarray(0, end).toString('utf8');
      this.input = this.input.subarray(end + 1);
      const message = JSON.parse(text);
      if (message.id === undefined) continue;  // events are not used
      const waiter = this.pending.get(message.id);
      if (!waiter) continue;
      this.pending.delete(message.id);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
    }
  }

  send(method, params = {}, sessionId = undefined) {
    if (this.exited) return Promise.reject(new Error(`browser already ended (${this.exitReason})`));
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.child.stdio[3].write(JSON.stringify(message) + '\0');
    });
  }

  // Attaches to the service worker of one extension and waits until its
  // script has defined the helpers: the target shows up before the script ran.
  async worker(extensionId) {
    const prefix = `chrome-extension://${extensionId}/`;
    const target = await pollUntil(async () => {
      const { targetInfos } = await this.send('Target.getTargets');
      return targetInfos.find((t) => t.type === 'service_worker' && t.url.startsWith(prefix));
    }, { what: `the service worker of ${prefix}`, timeoutMs: 60000, intervalMs: 100 });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
    const worker = new Worker(this, sessionId, extensionId);
    await pollUntil(() => worker.evaluate("typeof self.vn === 'object'"),
      { what: `the helpers of ${prefix}`, timeoutMs: 60000, intervalMs: 100 });
    return worker;
  }

  // Asks the browser to close, then ends it by its PID if it is still there.
  async close() {
    if (!this.exited) {
      const closing = this.send('Browser.close').catch(() => {});
      try {
        await pollUntil(() => this.exited, { what: 'the browser to close', timeoutMs: 10000 });
      } catch {
        try { process.kill(this.child.pid, 'SIGKILL'); } catch { /* gone meanwhile */ }
        await pollUntil(() => this.exited, { what: 'the killed browser to end', timeoutMs: 10000 });
      }
      await closing;
    }
  }
}

class Worker {
  constructor(browser, sessionId, extensionId) {
    this.browser = browser;
    this.sessionId = sessionId;
    this.extensionId = extensionId;
    this.origin = `chrome-extension://${extensionId}/`;
  }

  async evaluate(expression) {
    const result = await this.browser.send('Runtime.evaluate', {
      expression, awaitPromise: true, returnByValue: true,
    }, this.sessionId);
    if (result.exceptionDetails) {
      const details = result.exceptionDetails;
      throw new Error(`in the service worker: ${details.exception?.description ?? details.text}`);
    }
    return result.result.value;
  }

  // Calls vn.<name>(...args) in the worker; the arguments travel as JSON.
  call(name, ...args) {
    return this.evaluate(`self.vn.${name}(...${JSON.stringify(args)})`);
  }

  oneShot(request, host = HOST_NAME) { return this.call('oneShot', request, host); }
}

// One browser session for tests or measurements: a temporary root holding the
// HOME that the browser and its hosts see, the browser profile with the host
// manifests, and work folders; Chromium with both test extensions loaded.
// close() always ends the browser and every process left under that HOME,
// by PID, and removes the temporary root.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  Browser, HOST_NAME, extensionId, killProcessesWithHome, writeHostManifest,
} from './browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const EXTENSIONS = {
  primary: path.resolve(here, '../extensions/primary'),
  other: path.resolve(here, '../extensions/other'),
};

export function originOf(extensionDir) {
  return `chrome-extension://${extensionId(extensionDir)}/`;
}

// hosts: [{name, path}] beside the host under test, for measurements.
export async function openSession({ hostPath, chromium, extraHosts = [] }) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vornelle-browser-'));
  const session = {
    root,
    home: path.join(root, 'home'),
    profile: path.join(root, 'profile'),
    work: path.join(root, 'work'),
    browser: undefined,
    async close() {
      try {
        if (this.browser) await this.browser.close();
      } finally {
        try {
          await killProcessesWithHome(this.home);
        } finally {
          fs.rmSync(root, { recursive: true, force: true });
        }
      }
    },
  };
  try {
    for (const folder of [session.home, session.profile, session.work]) fs.mkdirSync(folder);
    session.stateDir = path.join(session.home, 'Library', 'Application Support', 'Vornelle');
    const origins = [originOf(EXTENSIONS.primary), originOf(EXTENSIONS.other)];
    writeHostManifest(session.profile, HOST_NAME, hostPath, origins);
    for (const extra of extraHosts) writeHostManifest(session.profile, extra.name, extra.path, origins);
    session.browser = Browser.launch({
      chromium, home: session.home, profile: session.profile,
      extensions: [EXTENSIONS.primary, EXTENSIONS.other],
    });
    session.primary = await session.browser.worker(extensionId(EXTENSIONS.primary));
    session.other = await session.browser.worker(extensionId(EXTENSIONS.other));
    return session;
  } catch (error) {
    if (session.browser) error.message += `\nbrowser stderr:\n${session.browser.stderrSince(0)}`;
    await session.close();
    throw error;
  }
}

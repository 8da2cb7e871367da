// Starts the dev host with a fresh data folder and Debian's Chromium with a
// fresh profile, for one end-to-end test.
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');

export const DEVHOST = process.env.PELVARIX_DEVHOST ?? join(root, 'build/test/tools/devhost/pelvarix-devhost');
export const DIST = process.env.PELVARIX_UI_DIST ?? join(root, 'ui/dist');
export const SCREENSHOT_DIR = process.env.PELVARIX_SCREENSHOT_DIR ?? join(root, 'build/test/screenshots');
export const CHROMIUM = process.env.PELVARIX_CHROMIUM ?? '/usr/bin/chromium';

const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

// The cleanup steps of each test, run when it ends in the reverse order of
// their registration: what was set up last goes first, so a browser closes
// before the folder it writes into is removed. Every step runs even when an
// earlier one failed; the failures are reported after the last step.
const cleanups = new WeakMap();

export function cleanup(t, step) {
  let steps = cleanups.get(t);
  if (!steps) {
    steps = [];
    cleanups.set(t, steps);
    t.after(async () => {
      const failures = [];
      while (steps.length > 0) {
        try {
          await steps.pop()();
        } catch (err) {
          failures.push(err);
        }
      }
      if (failures.length === 1) throw failures[0];
      if (failures.length > 1) throw new AggregateError(failures, failures.map((e) => e?.message ?? e).join('; '));
    });
  }
  steps.push(step);
}

// Removes a folder and what is in it; a process that has just ended may
// still be letting go of its files, so a busy or non-empty folder is tried
// again.
export function removeFolder(dir) {
  return rm(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}

function firstLine(stream, ms) {
  return new Promise((resolvePromise, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('dev host printed no address')), ms);
    stream.on('data', (chunk) => {
      text += chunk;
      const nl = text.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolvePromise(text.slice(0, nl).trim());
      }
    });
    stream.on('end', () => reject(new Error('dev host ended: ' + text)));
  });
}

// options.prepare(dataDir), when given, fills the data folder before the host starts;
// options.dist serves another page folder.
export async function startHost(options = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'pelvarix-e2e-'));
  if (options.prepare) await options.prepare(join(dir, 'data'));
  const stderr = [];
  const proc = spawn(DEVHOST, ['--dist', options.dist ?? DIST, '--exit-with-stdin'], {
    env: { ...process.env, PELVARIX_DATA_DIR: join(dir, 'data') },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  proc.stderr.on('data', (d) => stderr.push(String(d)));
  const exited = new Promise((r) => proc.once('exit', r));
  let url;
  try {
    url = await firstLine(proc.stdout, 20_000);
  } catch (err) {
    proc.kill();
    throw new Error(`${err.message}\n${stderr.join('')}`);
  }
  const parsed = new URL(url);
  const base = parsed.origin;
  const secret = parsed.searchParams.get('secret');
  const headers = { 'x-devhost-secret': secret, 'content-type': 'application/json' };

  async function post(path, body) {
    const res = await fetch(base + path, { method: 'POST', headers, body: JSON.stringify(body) });
    const text = await res.text();
    const value = text === '' ? null : JSON.parse(text);
    if (!res.ok) throw new Error(`${path}: ${res.status} ${text}`);
    return value;
  }

  // A sync round of the program; while one runs (the login's, say) the
  // program answers so at once, and this asks again until its own has run.
  async function syncNow() {
    for (;;) {
      try {
        return await post('/__ipc/sync_now', {});
      } catch (err) {
        if (!err.message.endsWith(' "Synchronisierung läuft noch"')) throw err;
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }

  return {
    dir,
    url,
    base,
    secret,
    pid: proc.pid,
    ipc: (command, args = {}) => (command === 'sync_now' ? syncNow() : post('/__ipc/' + encodeURIComponent(command), args)),
    emit: (event, payload = null) => post('/__devhost/emit', { event, payload }),
    answerDialogs: (answers) => post('/__devhost/dialog', { answers }),
    log: async () => (await fetch(base + '/__devhost/log', { headers })).json(),
    async stop() {
      proc.stdin.end();
      proc.kill('SIGTERM');
      await exited;
      await removeFolder(dir);
    },
  };
}

// options.extraArgs are added to the browser's flags; options.profile names
// the profile folder inside the host's folder.
export async function openBrowser(host, options = {}) {
  const { extraArgs = [], profile: profileName = 'profile', ...rest } = options;
  const profile = join(host.dir, profileName);
  await mkdir(profile, { recursive: true });
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...FLAGS, ...extraArgs],
    viewport: { width: 1280, height: 800 },
    locale: 'de-DE',
    ...rest,
  });
  context.setDefaultTimeout(WAIT_MS);
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    // Failed commands answer 400 by design; the browser logs those.
    if (m.type() === 'error' && !/status of 400/.test(m.text())) errors.push(m.text());
  });
  return { context, page, errors };
}

// A browser whose profile lies in a folder of its own; both go when the
// test ends, the browser first.
export async function openOwnBrowser(t, prefix = 'pelvarix-browser-', options = {}) {
  const dir = await mkdtemp(join(tmpdir(), prefix));
  cleanup(t, () => removeFolder(dir));
  const browser = await openBrowser({ dir }, options);
  cleanup(t, () => browser.context.close());
  return browser;
}

// A dev host with a browser whose profile lies in the host's folder; the
// browser closes before the host stops and its folder goes.
export async function start(t, options = {}, hostOptions = {}) {
  const host = await startHost(hostOptions);
  cleanup(t, () => host.stop());
  const browser = await openBrowser(host, options);
  cleanup(t, () => browser.context.close());
  return { host, ...browser };
}

// How long a wait may take before it fails. Generous: on a loaded machine
// the page can take many seconds for what is instant on an idle one.
export const WAIT_MS = 60_000;

// Polls until `fn` answers truthy.

export async function waitUntil(fn, what, ms = WAIT_MS) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function textOf(page, selector) {
  return (await page.locator(selector).allTextContents()).map((s) => s.trim());
}

// The values of the form fields that match the selector.
export async function valuesOf(page, selector) {
  return page.locator(selector).evaluateAll((els) => els.map((el) => el.value));
}

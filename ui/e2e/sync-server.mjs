// A real pelvarix-server on 127.0.0.1 with a port of its own choosing and a
// fresh database, for the tests that sign in.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { DEVHOST } from './harness.mjs';

export const SERVER = process.env.PELVARIX_SERVER ?? resolve(DEVHOST, '../../../server/pelvarix-server');

export async function startServer(t) {
  const dir = await mkdtemp(join(tmpdir(), 'pelvarix-e2e-server-'));
  const proc = spawn(
    SERVER,
    ['--listen', '127.0.0.1:0', '--db', join(dir, 'server.db'), '--quiet', '--threads', '2', '--auth-attempts', '1000'],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  const exited = new Promise((r) => proc.once('exit', r));
  const port = await new Promise((resolvePort, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('the server printed no port: ' + text)), 20_000);
    proc.stderr.on('data', (chunk) => {
      text += chunk;
      const nl = text.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolvePort(Number(text.slice(0, nl).trim().split(' ').pop()));
      }
    });
    proc.once('exit', () => reject(new Error('the server ended: ' + text)));
  });
  const server = {
    base: `http://127.0.0.1:${port}`,
    async stop() {
      proc.kill('SIGTERM');
      await exited;
      await rm(dir, { recursive: true, force: true });
    },
  };
  t.after(() => server.stop());
  return server;
}

// A port on 127.0.0.1 where nothing listens.
export async function closedPort() {
  const probe = createServer();
  await new Promise((r) => probe.listen(0, '127.0.0.1', r));
  const { port } = probe.address();
  await new Promise((r) => probe.close(r));
  return port;
}

// The cleanup of an end-to-end test: a browser whose profile lies in a
// folder closes before the folder goes, whatever order the steps were
// registered in by the parts of the test, and a step that fails stops
// neither the browser's close nor the removal.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { cleanup, openBrowser, removeFolder } from './harness.mjs';

test('the browser closes before its folder goes, and a failing step stops no other', async () => {
  // The test's end, held by hand: cleanup registers one hook.
  const hooks = [];
  const t = { after: (hook) => hooks.push(hook) };
  const order = [];
  const dir = await mkdtemp(join(tmpdir(), 'pelvarix-cleanup-'));
  // As a server's helper does: its folder is registered first.
  cleanup(t, async () => {
    order.push('remove');
    await removeFolder(dir);
  });
  cleanup(t, () => {
    order.push('fail');
    throw new Error('kaputt');
  });
  const { context, page } = await openBrowser({ dir });
  cleanup(t, async () => {
    order.push('close');
    await context.close();
  });
  // The profile is being written while the test ends.
  await page.goto('data:text/html,<p>Profil</p>');

  assert.equal(hooks.length, 1);
  await assert.rejects(hooks[0](), /kaputt/);
  assert.deepEqual(order, ['close', 'fail', 'remove']);
  assert.equal(existsSync(dir), false);
});

test('every failure is reported once all steps have run', async () => {
  const hooks = [];
  const t = { after: (hook) => hooks.push(hook) };
  const ran = [];
  for (const name of ['a', 'b', 'c']) {
    cleanup(t, () => {
      ran.push(name);
      if (name !== 'b') throw new Error(name);
    });
  }
  await assert.rejects(hooks[0](), (err) => err instanceof AggregateError && err.errors.map((e) => e.message).join() === 'c,a');
  assert.deepEqual(ran, ['c', 'b', 'a']);
});

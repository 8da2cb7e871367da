import 'fake-indexeddb/auto';
import { afterEach, describe, expect, it } from 'vitest';
import { BRIDGE_GLOBAL, findBridge } from './bridge';
import { getApi, selectApi, setApiForTests } from './select';

afterEach(() => {
  setApiForTests(null);
  delete (globalThis as Record<string, unknown>)[BRIDGE_GLOBAL];
});

describe('page start', () => {
  it('getApi throws before the adapter exists', () => {
    expect(() => getApi()).toThrow('API not initialised');
  });

  it('makes the browser companion outside the program, once', async () => {
    const api = await selectApi(false);
    expect(api.kind).toBe('web');
    expect(api.clipUrl).toBeUndefined();
    expect(api.mailSettings).toBeUndefined();
    expect(api.saveMailSettings).toBeUndefined();
    expect(api.checkMailNow).toBeUndefined();
    expect(await selectApi(false)).toBe(api);
    expect(getApi()).toBe(api);
    (api as unknown as { close(): void }).close();
  });

  it('makes the desktop adapter once inside the program', async () => {
    (globalThis as Record<string, unknown>)[BRIDGE_GLOBAL] = {
      invoke: async () => null,
      transformCallback: () => 1,
      unregisterListener: () => undefined,
      convertFileSrc: (p: string) => p,
    };
    expect(findBridge()).not.toBeNull();
    const api = await selectApi(true);
    expect(api?.kind).toBe('desktop');
    expect(await selectApi(true)).toBe(api);
    expect(getApi()).toBe(api);
  });
});

import { afterEach, describe, expect, it, vi } from 'vitest';
import { startServiceWorkerHooks, UPDATE_EVERY_MS, type RegisterOptions } from './serviceWorker';

afterEach(() => {
  vi.useRealTimers();
});

describe('service-worker hooks', () => {
  it('registers at once and checks for updates on focus, visibility and every 30 minutes', () => {
    vi.useFakeTimers();
    const update = vi.fn(async () => undefined);
    let seen: RegisterOptions | null = null;
    startServiceWorkerHooks((options) => {
      seen = options;
    });
    expect(seen!.immediate).toBe(true);
    seen!.onRegistered({ update } as unknown as ServiceWorkerRegistration);
    window.dispatchEvent(new Event('focus'));
    document.dispatchEvent(new Event('visibilitychange'));
    expect(update).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(UPDATE_EVERY_MS);
    expect(update).toHaveBeenCalledTimes(3);
  });

  it('stays idle when the module never calls back', () => {
    expect(() => startServiceWorkerHooks(() => undefined)).not.toThrow();
  });
});

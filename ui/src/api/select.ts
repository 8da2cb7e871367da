// Page start: picks the adapter once and hands it out through getApi().
import { IN_SHELL } from './bridge';
import type { DbLifecycle } from './companion/db';
import type { AppApi } from './types';

let slot: AppApi | null = null;
let making: Promise<AppApi> | null = null;

// The adapter, made on first use: the desktop adapter inside the program's
// window, the browser companion over its own database outside it.
export async function selectApi(inShell: boolean = IN_SHELL, lifecycle: DbLifecycle = {}): Promise<AppApi> {
  if (slot) return slot;
  making ??= (async () => {
    if (inShell) {
      const { createDesktopApi } = await import('./desktop');
      return createDesktopApi();
    }
    const { createWebApi } = await import('./companion/web');
    return createWebApi(undefined, { lifecycle });
  })();
  try {
    slot = await making;
  } finally {
    making = null;
  }
  return slot;
}

export function getApi(): AppApi {
  if (!slot) throw new Error('API not initialised');
  return slot;
}

// Tests put their own adapter into the slot.
export function setApiForTests(api: AppApi | null): void {
  slot = api;
}

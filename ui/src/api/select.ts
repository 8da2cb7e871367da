// Page start: picks the adapter once and hands it out through getApi().
import { IN_SHELL } from './bridge';
import type { AppApi } from './types';

let slot: AppApi | null = null;

// The adapter, made on first use. Null outside the program's window until
// the browser companion exists.
export async function selectApi(inShell: boolean = IN_SHELL): Promise<AppApi | null> {
  if (slot) return slot;
  if (!inShell) return null;
  const { createDesktopApi } = await import('./desktop');
  slot = createDesktopApi();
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

// Page settings in local storage, under keys beginning "tarvellon.".
export const SETTINGS_PREFIX = 'tarvellon.';

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readSetting<T>(key: string, fallback: T): T {
  try {
    const text = storage()?.getItem(SETTINGS_PREFIX + key);
    if (text === null || text === undefined || text === '') return fallback;
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

export function writeSetting(key: string, value: unknown): void {
  try {
    storage()?.setItem(SETTINGS_PREFIX + key, JSON.stringify(value));
  } catch {
    // Storage full or unavailable: the setting is lost.
  }
}

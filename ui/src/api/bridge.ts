// The window shell's page-side bridge. Its global name lives only here.
export const BRIDGE_GLOBAL = '__PELVARIX_BRIDGE__';

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export interface ShellBridge {
  invoke(command: string, payload?: object | Uint8Array, options?: InvokeOptions): Promise<unknown>;
  transformCallback(fn: (payload: unknown) => void): number;
  unregisterListener(event: string, eventId: number): void;
  convertFileSrc(path: string, protocol: string): string;
}

export function findBridge(scope: object = globalThis): ShellBridge | null {
  const b = (scope as Record<string, unknown>)[BRIDGE_GLOBAL];
  return b && typeof b === 'object' ? (b as ShellBridge) : null;
}

// Fixed when the main script loads: true only inside the program's window.
export const IN_SHELL: boolean = findBridge() !== null;

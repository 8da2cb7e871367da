// Service-worker hooks of the browser companion: registration at start and
// update checks when the page becomes visible, gains focus, and every 30 min.
export const UPDATE_EVERY_MS = 1_800_000;
export const WORKER_URL = '/sw.js';

export interface RegisterOptions {
  immediate: boolean;
  onRegistered(registration: ServiceWorkerRegistration | undefined): void;
}

export type RegisterModule = (options: RegisterOptions) => void;

// Registers the worker that the build writes next to the page.
export const registerWorker: RegisterModule = (options) => {
  if (!import.meta.env.PROD || typeof navigator === 'undefined' || !('serviceWorker' in navigator)) return;
  const register = () =>
    navigator.serviceWorker.register(WORKER_URL, { scope: '/' }).then(
      (registration) => options.onRegistered(registration),
      (err) => console.warn('Service Worker', err),
    );
  if (options.immediate || document.readyState === 'complete') void register();
  else window.addEventListener('load', () => void register(), { once: true });
};

export function watchForUpdates(registration: ServiceWorkerRegistration): () => void {
  const check = () => {
    if (typeof navigator !== 'undefined' && navigator.onLine === false) return;
    registration.update().catch(() => undefined);
  };
  const onVisible = () => {
    if (document.visibilityState === 'visible') check();
  };
  document.addEventListener('visibilitychange', onVisible);
  window.addEventListener('focus', check);
  const timer = setInterval(check, UPDATE_EVERY_MS);
  return () => {
    document.removeEventListener('visibilitychange', onVisible);
    window.removeEventListener('focus', check);
    clearInterval(timer);
  };
}

export function startServiceWorkerHooks(register: RegisterModule = registerWorker): void {
  register({
    immediate: true,
    onRegistered: (registration) => {
      if (registration) watchForUpdates(registration);
    },
  });
}

// The update box: asks the registration for a new version.
export async function checkForUpdate(): Promise<boolean> {
  if (typeof navigator === 'undefined' || !('serviceWorker' in navigator)) return false;
  const registration = await navigator.serviceWorker.getRegistration();
  if (!registration) return false;
  await registration.update();
  return !!(registration.installing || registration.waiting);
}

// "App neu laden": drops the workers and every kept file, then loads the page anew.
export async function reloadFresh(now: number = Date.now()): Promise<void> {
  try {
    if (typeof navigator !== 'undefined' && 'serviceWorker' in navigator) {
      for (const r of await navigator.serviceWorker.getRegistrations()) await r.unregister();
    }
    if (typeof caches !== 'undefined') {
      for (const key of await caches.keys()) await caches.delete(key);
    }
  } finally {
    location.replace(location.pathname + '?v=' + now);
  }
}

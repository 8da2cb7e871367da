// Service-worker hooks of the browser companion: registration at start and
// update checks when the page becomes visible, gains focus, and every 30 min.
export const UPDATE_EVERY_MS = 1_800_000;

export interface RegisterOptions {
  immediate: boolean;
  onRegistered(registration: ServiceWorkerRegistration | undefined): void;
}

export type RegisterModule = (options: RegisterOptions) => void;

// The registration module of this asset set: no worker is shipped yet, so
// it registers nothing and never calls back.
export const registerWorker: RegisterModule = () => undefined;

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

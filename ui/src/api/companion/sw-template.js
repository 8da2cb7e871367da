// The companion's service worker: keeps the page's files so that it starts
// without a network after its first load. The build fills in the file list.
/* global self, caches, fetch, URL, Response */
const PRECACHE = __PRECACHE__;
const CACHE = 'pelvarix-' + __VERSION__;
// Paths that always go to the network: the server's API, shares, calendars
// and the dev host's own paths.
const NETWORK_ONLY = ['/api/', '/s/', '/cal/', '/__'];
// Paths whose files never change under one name: kept once fetched.
const KEPT = ['/assets/', '/ocr/', '/pdfjs/'];

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches
      .open(CACHE)
      .then((cache) => cache.addAll(PRECACHE))
      .then(() => self.skipWaiting()),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((keys) => Promise.all(keys.filter((k) => k.startsWith('pelvarix-') && k !== CACHE).map((k) => caches.delete(k))))
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET') return;
  const url = new URL(req.url);
  if (url.origin !== self.location.origin) return;
  if (NETWORK_ONLY.some((p) => url.pathname.startsWith(p))) return;
  if (req.mode === 'navigate') {
    // The page itself: fresh when the server answers, else the kept copy.
    event.respondWith(
      fetch(req)
        .then((res) => {
          if (res.ok) {
            const copy = res.clone();
            caches.open(CACHE).then((cache) => cache.put('/', copy));
          }
          return res;
        })
        .catch(() => caches.match('/').then((hit) => hit || Response.error())),
    );
    return;
  }
  event.respondWith(
    caches.match(req).then(
      (hit) =>
        hit ||
        fetch(req).then((res) => {
          if (res.ok && KEPT.some((p) => url.pathname.startsWith(p))) {
            const copy = res.clone();
            caches.open(CACHE).then((cache) => cache.put(req, copy));
          }
          return res;
        }),
    ),
  );
});

/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import type { Plugin } from 'vite';

// Files the companion's service worker keeps from the start: the page, its
// scripts and styles (large engine files are kept when first used).
const PRECACHE_LIMIT = 2 * 1024 * 1024;
const PUBLIC_FILES = ['/', '/favicon.ico', '/favicon-64.png', '/icons/icon-192.png', '/icons/apple-touch-icon.png'];

function companionWorker(): Plugin {
  return {
    name: 'companion-worker',
    apply: 'build',
    generateBundle(_options, bundle) {
      const files: string[] = [];
      for (const [name, out] of Object.entries(bundle)) {
        if (!name.startsWith('assets/') || name.endsWith('.map')) continue;
        const size = out.type === 'chunk' ? out.code.length : (out.source as string | Uint8Array).length;
        if (size <= PRECACHE_LIMIT) files.push('/' + name);
      }
      files.sort();
      const list = [...PUBLIC_FILES, ...files];
      const version = createHash('sha256').update(list.join('\n')).digest('hex').slice(0, 12);
      const template = readFileSync(new URL('./src/api/companion/sw-template.js', import.meta.url), 'utf8');
      const source = template
        .replace('__PRECACHE__', JSON.stringify(list))
        .replace('__VERSION__', JSON.stringify(version));
      this.emitFile({ type: 'asset', fileName: 'sw.js', source });
    },
  };
}

// The date and time of the build, shown in the settings' about tab.
function buildStamp(d: Date = new Date()): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export default defineConfig({
  plugins: [react(), companionWorker()],
  define: { __BUILD_STAMP__: JSON.stringify(buildStamp()) },
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // The program serves the page without inline scripts.
    modulePreload: { polyfill: false },
  },
  server: { port: 5173, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});

/// <reference types="vitest/config" />
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { createHash } from 'node:crypto';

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

const modules = fileURLToPath(new URL('./node_modules', import.meta.url));

// Files served as they are: the OCR engine (worker, the two LSTM cores with
// and without SIMD, the German and English models) under /ocr/, the PDF
// renderer's worker with its wasm decoders, cmaps, standard fonts and colour
// profiles under /pdfjs/. Nothing of them is fetched from the network.
export function offlineAssets(): Map<string, string> {
  const files = new Map<string, string>();
  const tess = join(modules, 'tesseract.js/dist');
  const core = join(modules, 'tesseract.js-core');
  files.set('ocr/worker.min.js', join(tess, 'worker.min.js'));
  for (const name of ['tesseract-core-simd-lstm.wasm.js', 'tesseract-core-lstm.wasm.js']) {
    files.set(`ocr/${name}`, join(core, name));
  }
  for (const lang of ['deu', 'eng']) {
    files.set(`ocr/${lang}.traineddata.gz`, join(modules, `@tesseract.js-data/${lang}/4.0.0_best_int/${lang}.traineddata.gz`));
  }
  const pdfjs = join(modules, 'pdfjs-dist');
  files.set('pdfjs/pdf.worker.min.mjs', join(pdfjs, 'build/pdf.worker.min.mjs'));
  for (const dir of ['wasm', 'cmaps', 'standard_fonts', 'iccs']) {
    for (const name of readdirSync(join(pdfjs, dir))) {
      const path = join(pdfjs, dir, name);
      if (statSync(path).isFile()) files.set(`pdfjs/${dir}/${name}`, path);
    }
  }
  return files;
}

function offlineAssetsPlugin(): Plugin {
  return {
    name: 'pelvarix-offline-assets',
    configureServer(server) {
      const files = offlineAssets();
      server.middlewares.use((req, res, next) => {
        const path = files.get((req.url ?? '').split('?')[0].replace(/^\//, ''));
        if (!path) return next();
        if (path.endsWith('.wasm')) res.setHeader('Content-Type', 'application/wasm');
        else if (/\.m?js$/.test(path)) res.setHeader('Content-Type', 'text/javascript');
        else res.setHeader('Content-Type', 'application/octet-stream');
        res.end(readFileSync(path));
      });
    },
    generateBundle() {
      for (const [fileName, path] of offlineAssets()) {
        this.emitFile({ type: 'asset', fileName, source: readFileSync(path) });
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), offlineAssetsPlugin(), companionWorker()],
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
    // A loaded machine runs a test many times slower than an idle one; the
    // tests wait for conditions, never for time, so a long limit costs nothing.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});

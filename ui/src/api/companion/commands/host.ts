// What the page asks of its host: change events and opening web links.
import type { AppApi } from '../../types';
import type { CompanionContext } from '../context';
import { fail } from '../summary';

export function externalAllowed(url: string): boolean {
  return ['http://', 'https://', 'mailto:', 'tel:'].some((p) => url.startsWith(p));
}

// True when a header field of a mail address, or a part of it that a lax
// reader splits off, is named "attach" or "attachment".
function namesAttachment(field: string): boolean {
  // Every "%XX" decoded, a broken one kept as it is; ASCII lower-cased.
  const bytes: number[] = [];
  for (let i = 0; i < field.length; i++) {
    const hex = field[i] === '%' ? field.slice(i + 1, i + 3) : '';
    if (/^[0-9a-fA-F]{2}$/.test(hex)) {
      bytes.push(parseInt(hex, 16));
      i += 2;
    } else {
      const cp = field.codePointAt(i)!;
      if (cp > 0xffff) i++;
      bytes.push(...new TextEncoder().encode(String.fromCodePoint(cp)));
    }
  }
  const text = new TextDecoder().decode(new Uint8Array(bytes)).replace(/[A-Z]/g, (c) => c.toLowerCase());
  return text.split(/[&;?#]/).some((part) => {
    const name = part.split('=')[0].replace(/^[\s\u0085]+|[\s\u0085]+$/gu, '');
    return name === 'attach' || name === 'attachment';
  });
}

// The address as handed on to the system: a "mailto:" address loses every
// header field that names a file to attach, since some mail programs attach
// that file. The program's opener does the same.
export function urlForOpener(url: string): string {
  const query = url.indexOf('?');
  if (!url.startsWith('mailto:') || query < 0) return url;
  let kept = '';
  let dropped = false;
  for (const field of url.slice(query + 1).split('&')) {
    if (namesAttachment(field)) {
      dropped = true;
    } else {
      if (kept !== '') kept += '&';
      kept += field;
    }
  }
  if (!dropped) return url;
  return kept === '' ? url.slice(0, query) : url.slice(0, query) + '?' + kept;
}

type HostCommands = Pick<AppApi, 'onChange' | 'openExternal'>;

export function hostCommands(ctx: CompanionContext): HostCommands {
  const { changeCallbacks } = ctx;
  return {
    onChange: (callback) => {
      const cb = () => callback();
      changeCallbacks.add(cb);
      return () => {
        changeCallbacks.delete(cb);
      };
    },
    openExternal: async (url) => {
      if (!externalAllowed(url)) fail('Not allowed to open url ' + url);
      window.open(urlForOpener(url), '_blank', 'noopener');
    },
  };
}

// What the page asks of its host: change events and opening web links.
import type { AppApi } from '../../types';
import type { CompanionContext } from '../context';
import { fail } from '../summary';

export function externalAllowed(url: string): boolean {
  return ['http://', 'https://', 'mailto:', 'tel:'].some((p) => url.startsWith(p));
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
      window.open(url, '_blank', 'noopener');
    },
  };
}

import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { AppApi, StoreProgress } from '../api/types';
import { formatNumber } from '../views/format';
import { StoreProgressLayer, storeProgressText } from './storeProgress';

afterEach(() => cleanup());

// An adapter that hands its progress listener to the test.
function progressApi() {
  let deliver: ((p: StoreProgress) => void) | null = null;
  let unsubscribed = false;
  const api = {
    onStoreProgress: (callback: (p: StoreProgress) => void) => {
      deliver = callback;
      return () => {
        unsubscribed = true;
      };
    },
  } as unknown as AppApi;
  return { api, send: (p: StoreProgress) => act(() => deliver!(p)), unsubscribed: () => unsubscribed };
}

describe('store progress', () => {
  it('writes thousands with a dot', () => {
    const cases: [number, string][] = [
      [0, '0'],
      [999, '999'],
      [1000, '1.000'],
      [12000, '12.000'],
      [100000, '100.000'],
      [1234567, '1.234.567'],
    ];
    for (const [n, text] of cases) expect(formatNumber(n)).toBe(text);
    expect(storeProgressText({ done: 12000, total: 100000, ready: false })).toBe(
      'Die Notizen werden für die Suche vorbereitet … 12.000 von 100.000',
    );
  });

  it('shows each event until the store is ready', () => {
    const { api, send, unsubscribed } = progressApi();
    const { unmount } = render(<StoreProgressLayer api={api} />);
    const panel = () => screen.queryByTestId('store-progress');
    expect(panel()).toBeNull();
    send({ done: 0, total: 100000, ready: false });
    expect(panel()!.textContent).toBe('Die Notizen werden für die Suche vorbereitet … 0 von 100.000');
    send({ done: 12000, total: 100000, ready: false });
    expect(panel()!.textContent).toBe('Die Notizen werden für die Suche vorbereitet … 12.000 von 100.000');
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('12');
    send({ done: 100000, total: 100000, ready: true });
    expect(panel()).toBeNull();
    unmount();
    expect(unsubscribed()).toBe(true);
  });

  it('shows nothing with an adapter that has no such events', () => {
    render(<StoreProgressLayer api={{} as AppApi} />);
    expect(screen.queryByTestId('store-progress')).toBeNull();
  });
});

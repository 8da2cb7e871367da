import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { StoreProgress } from '../api/types';
import { fakeApi } from '../testing/fakeApi';
import { formatNumber } from '../views/format';
import { StoreProgressLayer, storeProgressText } from './storeProgress';

afterEach(() => cleanup());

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
    const api = fakeApi();
    const send = (p: StoreProgress) => act(() => api.emit('storeProgress', p));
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
    expect(api.listening('storeProgress')).toBe(1);
    unmount();
    expect(api.listening('storeProgress')).toBe(0);
  });

  it('shows nothing with an adapter that has no such events', () => {
    render(<StoreProgressLayer api={fakeApi({ onStoreProgress: undefined })} />);
    expect(screen.queryByTestId('store-progress')).toBeNull();
  });
});

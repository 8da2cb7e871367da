import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { SyncProgress } from '../api/types';
import { initialState, useAppStore } from '../state/store';
import { SyncButton, syncProgressText } from './Sidebar';

const at = (p: Partial<SyncProgress>): SyncProgress => ({
  phase: 'records',
  sent: 0,
  received: 0,
  receivedTotal: null,
  file: 0,
  files: 0,
  done: false,
  ...p,
});

beforeEach(() => useAppStore.setState(initialState()));
afterEach(cleanup);

describe('syncProgressText', () => {
  it.each([
    [at({}), 'Synchronisiere…'],
    [at({ sent: 300 }), 'Synchronisiere… 300 Einträge gesendet'],
    [at({ sent: 1 }), 'Synchronisiere… 1 Eintrag gesendet'],
    [at({ received: 0, receivedTotal: 1 }), 'Synchronisiere… 0 von 1 Eintrag empfangen'],
    [at({ sent: 10012 }), 'Synchronisiere… 10.012 Einträge gesendet'],
    [at({ received: 1 }), 'Synchronisiere… 1 Eintrag empfangen'],
    [at({ received: 1200 }), 'Synchronisiere… 1.200 Einträge empfangen'],
    [at({ received: 1200, receivedTotal: 100000 }), 'Synchronisiere… 1.200 von 100.000 Einträgen empfangen'],
    [at({ sent: 2, received: 5000 }), 'Synchronisiere… 2 Einträge gesendet, 5.000 Einträge empfangen'],
    [at({ phase: 'files', received: 9, file: 3, files: 12 }), 'Synchronisiere… Dateien 3 von 12'],
    [at({ phase: 'files', received: 9 }), 'Synchronisiere…'],
  ])('%j reads %s', (p, text) => {
    expect(syncProgressText(p)).toBe(text);
  });
});

describe('SyncButton', () => {
  it("shows a round's progress, also of a round in the background, and its state once done", () => {
    const { container } = render(<SyncButton onSync={() => undefined} />);
    const label = () => container.querySelector('.sync-label')?.textContent;
    expect(label()).toBe('Synchronisiert');
    act(() => useAppStore.getState().setSyncProgress(at({ received: 1200 })));
    expect(label()).toBe('Synchronisiere… 1.200 Einträge empfangen');
    expect(container.querySelector('svg')?.getAttribute('class')).toContain('spin');
    act(() => useAppStore.getState().setSyncProgress(at({ phase: 'files', received: 1200, file: 1, files: 2 })));
    expect(label()).toBe('Synchronisiere… Dateien 1 von 2');
    act(() => useAppStore.getState().setSyncProgress(at({ phase: 'files', file: 2, files: 2, done: true })));
    expect(label()).toBe('Synchronisiert');
    expect(useAppStore.getState().syncProgress).toBeNull();
  });
});

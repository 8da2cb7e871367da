import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DISMISSED_KEY, InstallBanner, isAppleMobile } from './InstallBanner';

function at(search: string) {
  window.history.replaceState(null, '', '/' + search);
}

beforeEach(() => {
  localStorage.clear();
  at('');
});

afterEach(() => {
  cleanup();
  at('');
});

const banner = () => screen.queryByRole('dialog', { name: 'App installieren' });

function promptEvent(outcome: 'accepted' | 'dismissed') {
  const e = new Event('beforeinstallprompt', { cancelable: true }) as Event & {
    prompt: () => Promise<void>;
    userChoice: Promise<{ outcome: string }>;
  };
  e.prompt = vi.fn(async () => undefined);
  e.userChoice = Promise.resolve({ outcome });
  return e;
}

describe('install banner', () => {
  it('stays hidden without a prompt, and always inside the program', () => {
    render(<InstallBanner inShell={false} />);
    expect(banner()).toBeNull();
    cleanup();
    at('?install');
    render(<InstallBanner inShell={true} />);
    expect(banner()).toBeNull();
  });

  it('shows with the "install" parameter; closing it is remembered until the parameter comes again', () => {
    at('?install');
    render(<InstallBanner inShell={false} />);
    expect(banner()).not.toBeNull();
    expect(banner()!.textContent).toContain('Pelvarix als App installieren');
    expect(banner()!.textContent).toContain('Im Browsermenü (⋮) „App installieren“ oder „Zum Startbildschirm hinzufügen“ wählen.');
    fireEvent.click(screen.getByRole('button', { name: 'Schließen' }));
    expect(banner()).toBeNull();
    expect(localStorage.getItem(DISMISSED_KEY)).toBe('1');
    cleanup();
    at('');
    render(<InstallBanner inShell={false} />);
    act(() => {
      window.dispatchEvent(promptEvent('accepted'));
    });
    expect(banner()).toBeNull();
    cleanup();
    at('?install');
    render(<InstallBanner inShell={false} />);
    expect(banner()).not.toBeNull();
  });

  it('offers the caught prompt once and hides when it is accepted', async () => {
    render(<InstallBanner inShell={false} />);
    const e = promptEvent('accepted');
    act(() => {
      window.dispatchEvent(e);
    });
    expect(e.defaultPrevented).toBe(true);
    expect(banner()!.textContent).toContain('Läuft dann wie eine normale App, mit eigenem Symbol und offline.');
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: /Installieren/ }));
    });
    expect(e.prompt).toHaveBeenCalledTimes(1);
    expect(banner()).toBeNull();
  });

  it.each([
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 0, true],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 5, true],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 0, false],
    ['Mozilla/5.0 (X11; Linux x86_64)', 5, false],
  ])('%s with %i touch points is an Apple device: %s', (ua, touch, expected) => {
    expect(isAppleMobile(ua, touch)).toBe(expected);
  });
});

import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DialogLayer, showConfirm, showPrompt, useDialogStore } from './dialogs';
import { clampMenu, closeMenu, MenuLayer, openContextMenu, openMenuAt } from './menu';
import { isDialogOpen, Modal } from './Modal';
import {
  ERROR_TOAST_MS,
  replaceToast,
  showError,
  showToast,
  TOAST_MS,
  ToastLayer,
  toastMs,
  useToastStore,
} from './toasts';

beforeEach(() => {
  useToastStore.setState({ toasts: [] });
  useDialogStore.setState({ request: null });
  closeMenu();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('toasts', () => {
  it('removes info toasts after 4 s and error toasts after 7 s', () => {
    vi.useFakeTimers();
    render(<ToastLayer />);
    act(() => {
      showToast('Hallo');
      showError('Datenbankfehler: kaputt');
    });
    expect(screen.getByRole('status').textContent).toContain('Hallo');
    act(() => vi.advanceTimersByTime(TOAST_MS));
    expect(screen.queryByText('Hallo')).toBeNull();
    expect(screen.getByText('Datenbankfehler: kaputt')).toBeTruthy();
    act(() => vi.advanceTimersByTime(ERROR_TOAST_MS - TOAST_MS));
    expect(screen.queryByText('Datenbankfehler: kaputt')).toBeNull();
  });

  it('shows a failure message unchanged and an error object by its message', () => {
    showError('Nicht gefunden: Notiz 1');
    showError(new Error('Fehlschlag'));
    expect(useToastStore.getState().toasts.map((t) => [t.text, t.kind])).toEqual([
      ['Nicht gefunden: Notiz 1', 'error'],
      ['Fehlschlag', 'error'],
    ]);
  });

  it('shows a name apart from the words around it, its direction its own', () => {
    render(<ToastLayer />);
    act(() => {
      showToast(['Konflikt in ', { name: '\u202Eabc', quoted: true }, '. Die andere Fassung steht in ', { name: 'B' }, '.']);
    });
    const [toast] = useToastStore.getState().toasts;
    expect(toast.text).toBe('Konflikt in „\u202Eabc“. Die andere Fassung steht in B.');
    const names = Array.from(document.querySelectorAll('.toast-text bdi.toast-name'));
    // With its quotes and the stop after it.
    expect(names.map((n) => [n.textContent, n.getAttribute('dir'), n.parentElement!.textContent])).toEqual([
      ['\u202Eabc', 'auto', '„\u202Eabc“.'],
      ['B', 'auto', 'B.'],
    ]);
    expect(document.querySelector('.toast-text')!.textContent).toBe(toast.text);
  });

  it('puts new text into a toast still shown and gives it its full time again', () => {
    vi.useFakeTimers();
    render(<ToastLayer />);
    let id = 0;
    act(() => {
      id = showToast('Eins');
    });
    act(() => vi.advanceTimersByTime(TOAST_MS - 1));
    act(() => {
      expect(replaceToast(id, 'Zwei', 'info', { label: 'Anzeigen', run: () => undefined })).toBe(true);
    });
    expect(useToastStore.getState().toasts.map((t) => [t.id, t.text, t.action?.label])).toEqual([[id, 'Zwei', 'Anzeigen']]);
    act(() => vi.advanceTimersByTime(TOAST_MS - 1));
    expect(screen.getByText('Zwei')).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(useToastStore.getState().toasts).toEqual([]);
    expect(replaceToast(id, 'Drei')).toBe(false);
    expect(useToastStore.getState().toasts).toEqual([]);
  });

  // A notice with a button as long as a sync round's, 30 words.
  const LONG = 'Konflikt beim Synchronisieren von „Einkauf“. Die Notiz hat jetzt die Fassung des anderen Geräts, deine Fassung steht in „Einkauf (Konflikt vom 14.12.2025, 10:05)“. Öffne die Kopie, um beide Fassungen zu vergleichen und zusammenzuführen, bevor du weiterarbeitest.';
  const shownLong = () => screen.queryByText(LONG) !== null;

  it('keeps a notice with a button as long as its words take to read', () => {
    vi.useFakeTimers();
    render(<ToastLayer />);
    act(() => {
      showToast(LONG, 'info', { label: 'Kopie öffnen', run: () => undefined });
    });
    const [toast] = useToastStore.getState().toasts;
    const ms = toastMs(toast);
    expect(ms).toBeGreaterThanOrEqual(10_000);
    act(() => vi.advanceTimersByTime(ms - 1));
    expect(shownLong()).toBe(true);
    act(() => vi.advanceTimersByTime(1));
    expect(shownLong()).toBe(false);
  });

  it.each([
    {
      by: 'the pointer',
      on: (toast: Element) => fireEvent.pointerEnter(toast),
      off: (toast: Element) => fireEvent.pointerLeave(toast),
    },
    {
      by: 'the focus on its button',
      on: (toast: Element) => fireEvent.focus(toast.querySelector('button')!),
      off: (toast: Element) => fireEvent.blur(toast.querySelector('button')!),
    },
  ])('keeps a notice while $by is on it, then gives it its full time again', ({ on, off }) => {
    vi.useFakeTimers();
    render(<ToastLayer />);
    act(() => {
      showToast(LONG, 'info', { label: 'Kopie öffnen', run: () => undefined });
    });
    const ms = toastMs(useToastStore.getState().toasts[0]);
    const toast = document.querySelector('.toast')!;
    act(() => vi.advanceTimersByTime(1_000));
    act(() => void on(toast));
    act(() => vi.advanceTimersByTime(10 * 60_000));
    expect(shownLong()).toBe(true);
    act(() => void off(toast));
    act(() => vi.advanceTimersByTime(ms - 1));
    expect(shownLong()).toBe(true);
    act(() => vi.advanceTimersByTime(1));
    expect(shownLong()).toBe(false);
  });

  it('keeps a notice while the focus is in it, even with the pointer gone', () => {
    vi.useFakeTimers();
    render(<ToastLayer />);
    act(() => {
      showToast(LONG, 'info', { label: 'Kopie öffnen', run: () => undefined });
    });
    const toast = document.querySelector('.toast')!;
    act(() => void fireEvent.pointerEnter(toast));
    act(() => void fireEvent.focus(toast.querySelector('button')!));
    act(() => void fireEvent.pointerLeave(toast));
    act(() => vi.advanceTimersByTime(10 * 60_000));
    expect(shownLong()).toBe(true);
  });

  it('runs an action and removes its toast at once', () => {
    const run = vi.fn();
    render(<ToastLayer />);
    act(() => {
      showToast('Notiz im Papierkorb', 'info', { label: 'Rückgängig', run });
    });
    fireEvent.click(screen.getByText('Rückgängig'));
    expect(run).toHaveBeenCalledOnce();
    expect(screen.queryByText('Notiz im Papierkorb')).toBeNull();
  });
});

describe('Modal', () => {
  it('is a labelled modal dialog that closes on Escape, backdrop and close button', () => {
    const onClose = vi.fn();
    const { container } = render(
      <Modal title="Titel" onClose={onClose}>
        Inhalt
      </Modal>,
    );
    const dialog = screen.getByRole('dialog');
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(screen.getByText('Titel').id).toBe(dialog.getAttribute('aria-labelledby'));
    expect(isDialogOpen()).toBe(true);
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(screen.getByLabelText('Schließen'));
    const backdrop = container.querySelector('.modal-backdrop')!;
    fireEvent.mouseDown(backdrop);
    fireEvent.click(backdrop);
    fireEvent.mouseDown(dialog);
    fireEvent.click(dialog);
    expect(onClose).toHaveBeenCalledTimes(3);
    cleanup();
    expect(isDialogOpen()).toBe(false);
  });
});

describe('prompt', () => {
  it('answers the text unchanged, and the OK button waits for a non-blank text', async () => {
    render(<DialogLayer />);
    let answer: Promise<string | null>;
    act(() => {
      answer = showPrompt('Umbenennen', { label: 'Name', value: 'alt', ok: 'Speichern' });
    });
    const input = screen.getByLabelText('Name') as HTMLInputElement;
    expect(input.value).toBe('alt');
    expect(document.activeElement).toBe(input);
    expect(input.selectionStart).toBe(0);
    expect(input.selectionEnd).toBe(3);
    const ok = screen.getByText('Speichern') as HTMLButtonElement;
    fireEvent.change(input, { target: { value: '   ' } });
    expect(ok.disabled).toBe(true);
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(useDialogStore.getState().request).not.toBeNull();
    fireEvent.change(input, { target: { value: '  neu  ' } });
    expect(ok.disabled).toBe(false);
    fireEvent.click(ok);
    await expect(answer!).resolves.toBe('  neu  ');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('answers on Enter, and null on cancel or close', async () => {
    render(<DialogLayer />);
    let a: Promise<string | null>;
    act(() => {
      a = showPrompt('Neu');
    });
    fireEvent.change(screen.getByRole('textbox'), { target: { value: 'x' } });
    fireEvent.keyDown(screen.getByRole('textbox'), { key: 'Enter' });
    await expect(a!).resolves.toBe('x');
    act(() => {
      a = showPrompt('Neu');
    });
    fireEvent.click(screen.getByText('Abbrechen'));
    await expect(a!).resolves.toBeNull();
    act(() => {
      a = showPrompt('Neu');
    });
    fireEvent.click(screen.getByLabelText('Schließen'));
    await expect(a!).resolves.toBeNull();
  });

  it('settles a replaced request as cancelled', async () => {
    render(<DialogLayer />);
    let first: Promise<string | null>;
    let second: Promise<boolean>;
    act(() => {
      first = showPrompt('Erste');
    });
    act(() => {
      second = showConfirm('Zweite', 'Sicher?');
    });
    await expect(first!).resolves.toBeNull();
    expect(screen.getByText('Sicher?')).toBeTruthy();
    let third: Promise<string | null>;
    act(() => {
      third = showPrompt('Dritte');
    });
    await expect(second!).resolves.toBe(false);
    fireEvent.click(screen.getByText('Abbrechen'));
    await expect(third!).resolves.toBeNull();
  });
});

describe('confirm', () => {
  it('focuses the OK button, styles danger and answers true or false', async () => {
    render(<DialogLayer />);
    let a: Promise<boolean>;
    act(() => {
      a = showConfirm('Löschen', 'Wirklich löschen?', { ok: 'Löschen', danger: true });
    });
    const ok = screen.getAllByText('Löschen').find((e) => e.tagName === 'BUTTON')!;
    expect(ok.className).toContain('btn-danger');
    expect(document.activeElement).toBe(ok);
    fireEvent.click(ok);
    await expect(a!).resolves.toBe(true);
    act(() => {
      a = showConfirm('Frage', 'Weiter?');
    });
    expect(screen.getByText('OK').className).toContain('btn-primary');
    fireEvent.keyDown(window, { key: 'Escape' });
    await expect(a!).resolves.toBe(false);
  });
});

describe('menus', () => {
  it('keeps a menu 8 px inside the window', () => {
    expect(clampMenu(990, 790, 220, 100, 1000, 800)).toEqual({ x: 772, y: 692 });
    expect(clampMenu(10, 20, 220, 100, 1000, 800)).toEqual({ x: 10, y: 20 });
  });

  it('opens at the pointer, suppressing the browser menu', () => {
    render(<MenuLayer />);
    const e = { preventDefault: vi.fn(), stopPropagation: vi.fn(), clientX: 40, clientY: 50 };
    act(() => openContextMenu(e, [{ label: 'Eins' }]));
    expect(e.preventDefault).toHaveBeenCalled();
    expect(e.stopPropagation).toHaveBeenCalled();
    const menu = screen.getByRole('menu');
    expect(menu.style.left).toBe('40px');
    expect(menu.style.top).toBe('50px');
  });

  it('opens below an element', () => {
    render(<MenuLayer />);
    const el = document.createElement('button');
    el.getBoundingClientRect = () => ({ left: 30, bottom: 60, top: 40, right: 80, width: 50, height: 20, x: 30, y: 40, toJSON: () => ({}) });
    act(() => openMenuAt(el, [{ label: 'Eins' }]));
    expect(screen.getByRole('menu').style.top).toBe('64px');
    expect(screen.getByRole('menu').style.left).toBe('30px');
  });

  it('closes before running an item, skips disabled items, and shows checks and separators', () => {
    render(<MenuLayer />);
    const order: string[] = [];
    const run = vi.fn(() => order.push(document.querySelector('.menu') ? 'offen' : 'zu'));
    const off = vi.fn();
    act(() =>
      openContextMenu({ preventDefault() {}, stopPropagation() {}, clientX: 0, clientY: 0 }, [
        { label: 'Aus', disabled: true, onClick: off },
        { separator: true },
        { label: 'An', checked: true, onClick: run },
      ]),
    );
    expect(screen.getByRole('separator')).toBeTruthy();
    expect(screen.getByText('✓')).toBeTruthy();
    fireEvent.click(screen.getByText('Aus'));
    expect(off).not.toHaveBeenCalled();
    act(() => {
      fireEvent.click(screen.getByText('An'));
    });
    expect(run).toHaveBeenCalledOnce();
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('closes on Escape, and on an outside press only after the opening event', async () => {
    vi.useFakeTimers();
    render(<MenuLayer />);
    act(() => openContextMenu({ preventDefault() {}, stopPropagation() {}, clientX: 0, clientY: 0 }, [{ label: 'X' }]));
    fireEvent.mouseDown(document.body);
    expect(screen.getByRole('menu')).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    fireEvent.mouseDown(screen.getByText('X'));
    expect(screen.getByRole('menu')).toBeTruthy();
    act(() => {
      fireEvent.mouseDown(document.body);
    });
    expect(screen.queryByRole('menu')).toBeNull();

    act(() => openContextMenu({ preventDefault() {}, stopPropagation() {}, clientX: 0, clientY: 0 }, [{ label: 'X' }]));
    act(() => {
      fireEvent.keyDown(window, { key: 'Escape' });
    });
    expect(screen.queryByRole('menu')).toBeNull();

    act(() => openContextMenu({ preventDefault() {}, stopPropagation() {}, clientX: 0, clientY: 0 }, [{ label: 'X' }]));
    act(() => vi.advanceTimersByTime(1));
    act(() => {
      fireEvent.blur(window);
    });
    expect(screen.queryByRole('menu')).toBeNull();
  });
});

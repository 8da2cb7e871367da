// Toasts: short messages at the bottom of the window, raised from anywhere.
import { create } from 'zustand';
import { FailureText } from './failureText';

export type ToastKind = 'info' | 'success' | 'error';

export interface ToastAction {
  label: string;
  run: () => void;
}

// A piece of a toast's text: plain text, or a name the user gave (a
// note's title), in quotes or not, shown apart from the text around it, its
// writing direction its own, and cut at the toast's width; its tail (a
// copy's time) stands after it inside the quotes and is never cut.
export type ToastPart = string | { name: string; quoted?: boolean; tail?: string };

export interface Toast {
  id: number;
  // The whole text, names included.
  text: string;
  // The pieces of the text when it names something.
  parts?: readonly ToastPart[];
  kind: ToastKind;
  action?: ToastAction;
}

export const ERROR_TOAST_MS = 7_000;
export const TOAST_MS = 4_000;

interface ToastStore {
  toasts: Toast[];
}

export const useToastStore = create<ToastStore>()(() => ({ toasts: [] }));

let nextId = 1;
const timers = new Map<number, ReturnType<typeof setTimeout>>();
// Toasts the pointer is over or the focus is in: their time stands still.
const held = new Map<number, { pointer: boolean; focus: boolean }>();

export function dismissToast(id: number): void {
  clearTimeout(timers.get(id));
  timers.delete(id);
  held.delete(id);
  useToastStore.setState((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
}

export function isToastShown(id: number): boolean {
  return useToastStore.getState().toasts.some((t) => t.id === id);
}

export function partsText(parts: readonly ToastPart[]): string {
  return parts
    .map((p) => (typeof p === 'string' ? p : p.quoted ? `„${p.name}${p.tail ?? ''}“` : p.name + (p.tail ?? '')))
    .join('');
}

function toastOf(id: number, text: string | readonly ToastPart[], kind: ToastKind, action?: ToastAction): Toast {
  if (typeof text === 'string') return { id, text, kind, action };
  return { id, text: partsText(text), parts: text, kind, action };
}

// A toast with a button is read before it is acted on: it stays as long as
// its words take to read, at least its kind's time.
export const READ_LEAD_MS = 2_000;
export const READ_MS_PER_WORD = 400;

export function toastMs(toast: Pick<Toast, 'text' | 'kind' | 'action'>): number {
  const least = toast.kind === 'error' ? ERROR_TOAST_MS : TOAST_MS;
  if (!toast.action) return least;
  const words = toast.text.split(/\s+/).filter((w) => w !== '').length;
  return Math.max(least, READ_LEAD_MS + words * READ_MS_PER_WORD);
}

function startTimer(id: number): void {
  clearTimeout(timers.get(id));
  timers.delete(id);
  const toast = useToastStore.getState().toasts.find((t) => t.id === id);
  const hold = held.get(id);
  if (!toast || hold?.pointer || hold?.focus) return;
  timers.set(
    id,
    setTimeout(() => dismissToast(id), toastMs(toast)),
  );
}

// The pointer or the focus came to or left the toast: while either is on
// it, it stays; once both have left, it gets its full time again.
function holdToast(id: number, by: 'pointer' | 'focus', on: boolean): void {
  if (!isToastShown(id)) return;
  const hold = { pointer: false, focus: false, ...held.get(id), [by]: on };
  held.set(id, hold);
  if (hold.pointer || hold.focus) {
    clearTimeout(timers.get(id));
    timers.delete(id);
  } else if (!timers.has(id)) {
    startTimer(id);
  }
}

export function showToast(text: string | readonly ToastPart[], kind: ToastKind = 'info', action?: ToastAction): number {
  const id = nextId++;
  useToastStore.setState((s) => ({ toasts: [...s.toasts, toastOf(id, text, kind, action)] }));
  startTimer(id);
  return id;
}

// Puts new text into a toast still shown, in its place, and gives it its
// full time again; false when it is gone.
export function replaceToast(
  id: number,
  text: string | readonly ToastPart[],
  kind: ToastKind = 'info',
  action?: ToastAction,
): boolean {
  if (!isToastShown(id)) return false;
  useToastStore.setState((s) => ({ toasts: s.toasts.map((t) => (t.id === id ? toastOf(id, text, kind, action) : t)) }));
  startTimer(id);
  return true;
}

// The failure's message unchanged: an error's message, anything else as text.
export function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  if (failure && typeof failure === 'object' && typeof (failure as { message?: unknown }).message === 'string') {
    return (failure as { message: string }).message;
  }
  return String(failure);
}

export function showError(failure: unknown): number {
  return showToast(failureText(failure), 'error');
}

// A name in its quotes, with what follows it up to the next blank (its
// full stop, its colon) on its line.
function Named({ part, after }: { part: { name: string; quoted?: boolean; tail?: string }; after: string }) {
  return (
    <span className="toast-named">
      {part.quoted && '„'}
      <bdi className="toast-name" dir="auto" title={part.name}>
        {part.name}
      </bdi>
      <span className="toast-name-tail">{(part.tail ?? '') + (part.quoted ? '“' : '') + after}</span>
    </span>
  );
}

function ToastText({ toast }: { toast: Toast }) {
  const { parts } = toast;
  if (!parts) {
    return (
      <span className="toast-text">
        <FailureText text={toast.text} />
      </span>
    );
  }
  const shown: React.ReactNode[] = [];
  for (let i = 0; i < parts.length; i++) {
    const p = parts[i];
    if (typeof p === 'string') {
      shown.push(p);
      continue;
    }
    const next = parts[i + 1];
    const after = typeof next === 'string' ? /^\S*/.exec(next)![0] : '';
    shown.push(<Named key={i} part={p} after={after} />);
    if (after !== '') {
      shown.push((next as string).slice(after.length));
      i++;
    }
  }
  return <span className="toast-text">{shown}</span>;
}

export function ToastLayer() {
  const toasts = useToastStore((s) => s.toasts);
  return (
    <div className="toasts" role="status" aria-live="polite">
      {toasts.map((t) => (
        <div
          key={t.id}
          className={`toast toast-${t.kind}`}
          onPointerEnter={() => holdToast(t.id, 'pointer', true)}
          onPointerLeave={() => holdToast(t.id, 'pointer', false)}
          onFocus={() => holdToast(t.id, 'focus', true)}
          onBlur={(e) => {
            if (!e.currentTarget.contains(e.relatedTarget as Node | null)) holdToast(t.id, 'focus', false);
          }}
        >
          <ToastText toast={t} />
          {t.action && (
            <button
              type="button"
              className="toast-action"
              onClick={() => {
                dismissToast(t.id);
                t.action!.run();
              }}
            >
              {t.action.label}
            </button>
          )}
        </div>
      ))}
    </div>
  );
}

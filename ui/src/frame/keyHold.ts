// From the moment a new note is asked for until its title field has the
// focus, keys, pastes and drops reach no note: the field that had the focus
// loses it, typed characters are kept and handed to the new note (what came
// after Enter goes into its text), everything else is dropped.
export const HOLD_MAX_MS = 15_000;

export interface HeldKeys {
  title: string;
  // What was typed after Enter; null without Enter.
  body: string | null;
}

interface Hold extends HeldKeys {
  // The new note, once it exists.
  noteId: string | null;
  timer: ReturnType<typeof setTimeout>;
}

let hold: Hold | null = null;

// One character of text, typed without a command modifier (AltGr counts as
// Ctrl+Alt on some systems and gives text).
function typedText(e: KeyboardEvent): string | null {
  if (e.isComposing || [...e.key].length !== 1) return null;
  if (e.metaKey || (e.ctrlKey && !e.altKey)) return null;
  return e.key;
}

function onKey(e: KeyboardEvent): void {
  if (!hold || e.type !== 'keydown') return;
  e.preventDefault();
  e.stopPropagation();
  const text = typedText(e);
  if (text !== null) {
    if (hold.body === null) hold.title += text;
    else hold.body += text;
  } else if (e.key === 'Enter' && !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey) {
    if (hold.body === null) hold.body = '';
  } else if (e.key === 'Backspace' && !e.ctrlKey && !e.metaKey && !e.altKey) {
    if (hold.body === null) hold.title = [...hold.title].slice(0, -1).join('');
    else if (hold.body === '') hold.body = null;
    else hold.body = [...hold.body].slice(0, -1).join('');
  }
}

function refuse(e: Event): void {
  if (!hold) return;
  e.preventDefault();
  e.stopPropagation();
  const transfer = (e as Partial<DragEvent>).dataTransfer;
  if (transfer) {
    try {
      transfer.dropEffect = 'none';
    } catch {
      // Read-only outside a drag.
    }
  }
}

const REFUSED = ['keypress', 'keyup', 'beforeinput', 'paste', 'cut', 'dragenter', 'dragover', 'drop'];

function listen(on: boolean): void {
  const method = on ? window.addEventListener : window.removeEventListener;
  method.call(window, 'keydown', onKey as EventListener, true);
  for (const type of REFUSED) method.call(window, type, refuse, true);
}

// True while keys are held for a new note.
export function isHoldingKeys(): boolean {
  return hold !== null;
}

// Starts holding keys; false while another new note is still being made.
// A hold for a note that exists already gives way to the new one.
export function beginKeyHold(): boolean {
  if (hold && hold.noteId === null) return false;
  endKeyHold();
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body) active.blur();
  hold = { title: '', body: null, noteId: null, timer: setTimeout(endKeyHold, HOLD_MAX_MS) };
  listen(true);
  return true;
}

// Names the new note once it exists: its title field takes what was held.
export function holdFor(noteId: string): void {
  if (hold) hold.noteId = noteId;
}

// Ends the hold and drops what was held.
export function endKeyHold(): void {
  if (!hold) return;
  clearTimeout(hold.timer);
  hold = null;
  listen(false);
}

// Called when a note opens in the editor, at the moment its title field
// takes the focus (or would, were the note blank). Ends a hold that was made
// for a note that exists by now: answers what was typed when the hold was
// for this note, and null otherwise (then nothing is handed over). A hold
// whose note is still being made goes on.
export function releaseKeyHold(noteId: string): HeldKeys | null {
  if (!hold || hold.noteId === null) return null;
  const mine = hold.noteId === noteId;
  const held = { title: hold.title, body: hold.body };
  endKeyHold();
  return mine ? held : null;
}

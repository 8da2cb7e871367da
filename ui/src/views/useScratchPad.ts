// The scratch pad's text and its note. The pad writes into a note of its
// own, 700 ms after the last key or at once when the page flushes its
// pending changes (before the window closes, the page unloads or another
// note opens). It takes the note's text again when the note changed
// elsewhere while nothing of its own waits; a change from elsewhere that it
// finds when it saves is kept, with the pad's new lines after it. Each save
// carries the content it was merged with, so a change that lands between
// that read and the write is kept too. It leaves a note alone whose content
// became more than plain paragraphs.
import { useEffect, useRef, useState } from 'react';
import { getApi } from '../api/select';
import { isSaveConflict, type Note } from '../api/types';
import { flushPending, joinFlush, noteSaver, showSaveFailure } from '../editor/pending';
import { showToast } from '../frame/toasts';
import { useAppStore } from '../state/store';
import { findScratchNote, mergeLines, padContent, plainLines, sameLines } from './scratch';

export const SCRATCH_SAVE_MS = 700;
export const SCRATCH_MERGED =
  'Der Notizblock wurde inzwischen woanders geändert. Dein neuer Text steht jetzt unter dem geänderten.';

export function useScratchPad() {
  const version = useAppStore((s) => s.version);
  const [text, setText] = useState('');
  const [loaded, setLoaded] = useState(false);
  const [refused, setRefused] = useState(false);
  const [noteId, setNoteId] = useState<string | null>(null);

  const note = useRef<Note | null>(null);
  // The content the store holds as far as the pad knows.
  const known = useRef<string | null>(null);
  const latest = useRef('');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const queue = useRef<Promise<void>>(Promise.resolve());
  const saving = useRef(0);
  const alive = useRef(true);
  const firstVersion = useRef(version);
  // A change elsewhere came while the pad had something waiting.
  const missed = useRef(false);
  const checks = useRef(0);

  const keep = (n: Note | null) => {
    note.current = n;
    known.current = n ? n.content : null;
    if (alive.current) setNoteId(n ? n.id : null);
  };

  // Shows the note's text, or refuses it when it is more than paragraphs.
  const show = (n: Note) => {
    keep(n);
    const lines = plainLines(n.content ?? '');
    const value = lines ? lines.join('\n') : (n.text ?? '');
    latest.current = value;
    if (!alive.current) return;
    setText(value);
    setRefused(lines === null);
  };

  const save = () => {
    saving.current++;
    queue.current = queue.current
      .then(async () => {
        const api = getApi();
        // A change of the note still waiting in the editor goes first.
        await noteSaver.flush();
        const had = note.current;
        let current = had ? await api.getNote(had.id) : null;
        if (current && current.trashedAt !== null) current = null;
        if (!current) {
          if (latest.current.trim() === '') return;
          current = await findScratchNote(api, true);
          if (!current) return;
        }
        const stored = plainLines(current.content ?? '');
        if (stored === null) {
          keep(current);
          if (alive.current) setRefused(true);
          return;
        }
        // What the pad last knew of this note; nothing of a note it did not know.
        const base = had && had.id === current.id && known.current !== null ? (plainLines(known.current) ?? []) : [];
        const value = latest.current;
        const mine = value.split('\n');
        const merged = !sameLines(stored, base);
        const lines = merged ? mergeLines(base, stored, mine) : mine;
        const content = padContent(lines.join('\n'));
        if (current.content === content) {
          keep(current);
        } else {
          try {
            keep(await api.updateNote(current.id, { content }, { content: current.content }));
          } catch (err) {
            if (!isSaveConflict(err)) throw err;
            // Changed elsewhere since it was read: the note keeps that
            // change, the program keeps the pad's text beside it, and the pad
            // shows the note with the keys typed meanwhile on top.
            showSaveFailure(err, current.id);
            const fresh = await api.getNote(current.id);
            if (!fresh || fresh.trashedAt !== null) return;
            const freshLines = plainLines(fresh.content);
            const now = latest.current;
            if (freshLines === null || now === value) {
              show(fresh);
              return;
            }
            keep(fresh);
            const shown = mergeLines(mine, freshLines, now.split('\n')).join('\n');
            latest.current = shown;
            if (alive.current) setText(shown);
            return;
          }
        }
        if (!merged) return;
        // Keys typed while this save was under way are kept on top of it.
        const now = latest.current;
        const shown = (now === value ? lines : mergeLines(mine, lines, now.split('\n'))).join('\n');
        latest.current = shown;
        if (alive.current) setText(shown);
        if (!sameLines(lines, stored) && !sameLines(lines, mine)) showToast(SCRATCH_MERGED, 'info');
      })
      .catch(() => {
        // The text stays in the field; the next change saves it all again.
      })
      .finally(() => {
        saving.current--;
        if (missed.current) takeOver();
      });
  };

  // Saves the text that waits for its timer now; resolves once every save
  // of the pad has been answered.
  const flushOwn = async () => {
    if (timer.current !== null) {
      clearTimeout(timer.current);
      timer.current = null;
      save();
    }
    if (saving.current > 0) await queue.current;
  };

  useEffect(() => joinFlush(flushOwn), []);

  useEffect(() => {
    alive.current = true;
    let stale = false;
    void (async () => {
      try {
        await flushPending();
        const found = await findScratchNote(getApi(), false);
        if (stale) return;
        if (found) show(found);
        setLoaded(true);
      } catch {
        // The pad stays empty, without its placeholder.
      }
    })();
    return () => {
      stale = true;
      alive.current = false;
      if (timer.current !== null) {
        clearTimeout(timer.current);
        timer.current = null;
        save();
      }
      // A flush before closing still waits for the last save of the pad.
      if (saving.current > 0) {
        const last = queue.current;
        const leave = joinFlush(() => last);
        void last.finally(leave);
      }
    };
  }, []);

  // A change made elsewhere is taken over while the pad has nothing waiting;
  // one that came while something waited is looked at once that is done.
  const takeOver = () => {
    const idle = () => alive.current && timer.current === null && saving.current === 0;
    if (!idle()) {
      missed.current = true;
      return;
    }
    missed.current = false;
    const run = ++checks.current;
    void (async () => {
      try {
        const api = getApi();
        let fresh = note.current ? await api.getNote(note.current.id) : null;
        if (!fresh || fresh.trashedAt !== null) fresh = await findScratchNote(api, false);
        if (run !== checks.current) return;
        if (!idle()) {
          missed.current = true;
          return;
        }
        if (!fresh) {
          keep(null);
          return;
        }
        if (fresh.content !== known.current || fresh.id !== note.current?.id) show(fresh);
      } catch {
        // Kept as shown.
      }
    })();
  };

  useEffect(() => {
    if (version === firstVersion.current || !loaded) return;
    takeOver();
  }, [version, loaded]);

  // A key in the field: shown at once, saved once the keys pause.
  const type = (value: string) => {
    if (refused) return;
    setText(value);
    latest.current = value;
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      save();
    }, SCRATCH_SAVE_MS);
  };

  return { text, loaded, refused, noteId, type };
}

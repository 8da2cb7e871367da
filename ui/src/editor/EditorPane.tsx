// The editor pane: opens the selected note, saves title and content by
// itself and sends every other change of the note as a command.
import { useEffect, useMemo, useRef, useState } from 'react';
import { getHTMLFromFragment, type Editor } from '@tiptap/core';
import { EditorState } from '@tiptap/pm/state';
import type { EditorProps, EditorView } from '@tiptap/pm/view';
import { EditorContent, useEditor } from '@tiptap/react';
import { getApi } from '../api/select';
import { UrlLease } from '../api/urlLease';
import type { Attachment, Backlink, Note, NotePatch, NoteSummary } from '../api/types';
import { showConfirm, showPrompt } from '../frame/dialogs';
import { releaseKeyHold } from '../frame/keyHold';
import { showError, showToast } from '../frame/toasts';
import type { Library } from '../state/hooks';
import { bumpVersion, PRESENCE_MAX_AGE_MS, useAppStore, type PresenceEntry } from '../state/store';
import { insertAttachments, namePhoto, openAttachmentAsking, pickFiles, placeAttachment } from './attachments';
import { linkAction } from './links';
import { NoteInfoDialog, ReminderDialog, ShareDialog, TaskDueDialog, VersionHistoryDialog } from '../dialogs/NoteDialogs';
import { SketchDialog } from '../dialogs/SketchDialog';
import { VoiceMemoDialog } from '../dialogs/VoiceMemoDialog';
import { announcePresence, PRESENCE_REPEAT_MS } from '../live/channel';
import { EditorToolbar, type ToolbarHooks } from './EditorToolbar';
import { focusTextStart } from './cursor';
import { editorExtensions, NOTE_PARSE_OPTIONS } from './extensions';
import { NoteLinkPicker } from './NoteLinkPicker';
import { PdfViewer } from '../pdf/PdfViewer';
import { toDisplayHtml, toEditorInput, toStoredHtml } from './noteHtml';
import {
  actionMenu,
  AttachmentLists,
  Backlinks,
  EmptyState,
  PaneFooter,
  PaneHeader,
  TitleField,
  TrashBanner,
  type AttachmentActions,
} from './PaneParts';
import { flushPending, noteSaver, onNoteSaved } from './pending';
import { TagEditor } from './TagEditor';
import '../styles/editor.css';

export const PLACEHOLDER = 'Schreib los… Bilder und Dateien kannst du einfach hineinziehen.';
export const LINKED_NOTE_GONE = 'Die verlinkte Notiz gibt es nicht mehr.';
export const PICKER_INITIAL_MAX = 60;

export type PaneDialog = 'reminder' | 'history' | 'share' | 'noteLink' | 'sketch' | 'audio' | 'taskDue' | 'info';

const NO_PRESENCE: PresenceEntry[] = [];

// The entries younger than the presence age, redrawn when the oldest expires.
export function freshPresence(entries: readonly PresenceEntry[], now: number): PresenceEntry[] {
  return entries.filter((e) => now - e.at < PRESENCE_MAX_AGE_MS);
}

function useFreshPresence(entries: readonly PresenceEntry[]): PresenceEntry[] {
  const [, tick] = useState(0);
  const now = Date.now();
  const shown = freshPresence(entries, now);
  useEffect(() => {
    if (shown.length === 0) return;
    const next = Math.min(...shown.map((e) => e.at + PRESENCE_MAX_AGE_MS)) - now;
    const timer = setTimeout(() => tick((n) => n + 1), Math.max(0, next) + 1);
    return () => clearTimeout(timer);
  });
  return shown;
}

export function countWords(text: string): number {
  return (text.match(/\S+/g) ?? []).length;
}

// The stored form of the editor's document as it is now.
function storedContent(editor: Editor): () => string {
  const doc = editor.state.doc;
  return () => toStoredHtml(getHTMLFromFragment(doc.content, doc.type.schema));
}

// Opens another note, switching to the trash first for a trashed one.
export async function openLinkedNote(id: string): Promise<void> {
  try {
    const target = await getApi().getNote(id);
    if (!target) {
      showToast(LINKED_NOTE_GONE, 'error');
      return;
    }
    const s = useAppStore.getState();
    if (target.trashedAt !== null && s.view.kind !== 'trash') s.setView({ kind: 'trash' });
    useAppStore.getState().select(id);
  } catch (err) {
    showError(err);
  }
}

interface LinkRange {
  from: number;
  to: number;
}

export function EditorPane({ lib }: { lib: Library }) {
  const selectedId = useAppStore((s) => s.selectedId);
  const version = useAppStore((s) => s.version);
  const view = useAppStore((s) => s.view);
  const focusMode = useAppStore((s) => s.focusMode);

  const [note, setNoteState] = useState<Note | null>(null);
  const noteRef = useRef<Note | null>(null);
  const setNote = (n: Note | null) => {
    noteRef.current = n;
    setNoteState(n);
  };
  const storedPresence = useAppStore((s) => (note ? s.presence[note.id] : undefined)) ?? NO_PRESENCE;
  const presence = useFreshPresence(storedPresence);

  const [title, setTitle] = useState('');
  // The note whose title the title field shows, and whose content the editor shows.
  const titleOwner = useRef<string | null>(null);
  const editorNote = useRef<string | null>(null);
  // True while the pane itself replaces the editor's content.
  const loading = useRef(false);
  // The attachment URLs of the note the editor shows, handed back when the
  // editor shows another note or the pane goes away.
  const noteUrls = useRef<{ noteId: string; lease: UrlLease } | null>(null);
  const showUrls = (noteId: string | null, lease: UrlLease | null) => {
    const old = noteUrls.current;
    noteUrls.current = noteId !== null && lease ? { noteId, lease } : null;
    if (old && old.lease !== lease) old.lease.end();
  };
  const urlsOf = (noteId: string): UrlLease => {
    const held = noteUrls.current;
    if (held && held.noteId === noteId) return held.lease;
    // A note no longer shown: what arrives for it is handed back at once.
    const lease = new UrlLease();
    lease.end();
    return lease;
  };
  useEffect(() => () => showUrls(null, null), []);
  const titleInput = useRef<HTMLTextAreaElement>(null);

  const [words, setWords] = useState(0);
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [backlinks, setBacklinks] = useState<Backlink[]>([]);
  const [dialog, setDialog] = useState<PaneDialog | null>(null);
  const [pickerInitial, setPickerInitial] = useState('');
  const linkRange = useRef<LinkRange | null>(null);
  const taskDueAtOpen = useRef<string | null>(null);
  // The PDF viewer shows this attachment once it exists.
  const [viewedPdf, setViewedPdf] = useState<{ att: Attachment; readOnly: boolean } | null>(null);
  const [, redraw] = useState(0);
  // Raised when the title field should take the focus once it is drawn.
  // Keys typed since this note was asked for (Ctrl+N) go in at that moment:
  // into the title, and what came after Enter into the text.
  const [focusTitle, setFocusTitle] = useState(0);
  useEffect(() => {
    const field = titleInput.current;
    const id = titleOwner.current;
    if (focusTitle === 0 || !field || !id) return;
    field.focus();
    const held = releaseKeyHold(id);
    if (!held) return;
    if (held.title !== '') {
      const value = field.value + held.title;
      field.value = value;
      setTitle(value);
      noteSaver.change(id, 'title', value);
    }
    field.setSelectionRange(field.value.length, field.value.length);
    if (held.body === null) return;
    focusTextStart(editor.view);
    if (held.body !== '') editor.commands.insertContent({ type: 'text', text: held.body });
  }, [focusTitle]);

  // Editor callbacks are fixed at creation; they call the current handlers.
  const handlers = useRef<EditorHandlers | null>(null);
  const extensions = useMemo(() => editorExtensions(PLACEHOLDER), []);
  // Kept identical across redraws, so the editor's options are set once.
  const editorProps = useMemo<EditorProps>(
    () => ({
      attributes: { class: 'prose note-content', spellcheck: 'true' },
      handleTextInput: (v, from, to, text) => handlers.current?.textInput(v, from, to, text) ?? false,
      handlePaste: (v, event) => handlers.current?.paste(v, event) ?? false,
      handleKeyDown: (v, event) => handlers.current?.keyDown(v, event) ?? false,
      handleDOMEvents: {
        drop: (v, event) => handlers.current?.drop(v, event) ?? false,
        click: (v, event) => handlers.current?.click(v, event) ?? false,
      },
    }),
    [],
  );
  const editor = useEditor({
    extensions,
    content: '',
    shouldRerenderOnTransaction: true,
    editorProps,
    onUpdate: () => handlers.current?.update(),
  });

  const isOpen = (id: string) => editorNote.current === id;
  const target = { editor, isOpen, urls: (id: string) => urlsOf(id) };

  const clearNote = () => {
    setNote(null);
    titleOwner.current = null;
    editorNote.current = null;
    setTitle('');
    showUrls(null, null);
  };

  // Replaces the content without a save and without an undo step; the
  // undo history starts afresh.
  const replaceContent = (html: string, editable: boolean) => {
    loading.current = true;
    try {
      editor.setEditable(editable, false);
      editor
        .chain()
        .setMeta('addToHistory', false)
        .setMeta('preventAutolink', true)
        .setContent(toEditorInput(html), { emitUpdate: false, parseOptions: NOTE_PARSE_OPTIONS })
        .run();
      const s = editor.state;
      editor.view.updateState(EditorState.create({ doc: s.doc, plugins: s.plugins, selection: s.selection }));
    } finally {
      loading.current = false;
    }
    setWords(countWords(editor.getText()));
    redraw((n) => n + 1);
  };

  const setEditable = (editable: boolean) => {
    if (editor.isEditable === editable) return;
    editor.setEditable(editable, false);
    redraw((n) => n + 1);
  };

  // Opening a note whenever the selection changes. The note is read only
  // once no save of it is under way, and read again when one began or ended
  // meanwhile, so a load never shows text older than a save of it. Changes
  // that still wait (a failed save, or keys typed into this very note while
  // it loads) are shown over the stored values, as they will be sent.
  useEffect(() => {
    let stale = false;
    void flushPending();
    if (!selectedId) {
      clearNote();
      return;
    }
    const id = selectedId;
    void (async () => {
      for (;;) {
        await noteSaver.settled(id);
        if (stale) return;
        const epoch = noteSaver.epoch(id);
        let answer: Note | null;
        try {
          answer = await getApi().getNote(id);
        } catch (err) {
          if (!stale) showError(err);
          return;
        }
        if (stale) return;
        if (noteSaver.epoch(id) !== epoch) continue;
        if (!answer) {
          releaseKeyHold(id);
          clearNote();
          return;
        }
        const waiting = noteSaver.peek(id);
        const lease = new UrlLease();
        const html = await toDisplayHtml(waiting.content ?? answer.content ?? '', lease);
        if (stale || noteSaver.epoch(id) !== epoch) lease.end();
        if (stale) return;
        if (noteSaver.epoch(id) !== epoch) continue;
        setNote(answer);
        setTitle(waiting.title ?? answer.title ?? '');
        titleOwner.current = answer.id;
        replaceContent(html, answer.trashedAt === null);
        editorNote.current = answer.id;
        showUrls(answer.id, lease);
        noteSaver.setBase(answer.id, { title: answer.title ?? '', content: answer.content ?? '' });
        if (!answer.title && !(answer.text ?? '').trim()) setFocusTitle((n) => n + 1);
        else releaseKeyHold(answer.id);
        return;
      }
    })();
    return () => {
      stale = true;
    };
  }, [selectedId]);

  // Reloading the open note after every change of the data version.
  useEffect(() => {
    const open = noteRef.current;
    if (!open) return;
    const id = open.id;
    let stale = false;
    const current = () => !stale && noteRef.current?.id === id && useAppStore.getState().selectedId === id;
    const api = getApi();
    const epoch = noteSaver.epoch(id);
    void (async () => {
      let answer: Note | null;
      try {
        answer = await api.getNote(id);
      } catch (err) {
        if (!stale) showError(err);
        return;
      }
      if (!current()) return;
      if (!answer) {
        noteSaver.discard(id);
        clearNote();
        useAppStore.getState().select(null);
        return;
      }
      if (answer.id !== id) return;
      // An answer read before a save of the note began or ended may be older
      // than the text the editor shows; while a change waits or is being
      // sent (or typed through an input method) the shown text stays, and
      // the save's own change event reads the note again.
      const busy = () => noteSaver.busy(id) || noteSaver.epoch(id) !== epoch || editor.view.composing;
      const base = noteSaver.base(id);
      const content = answer.content ?? '';
      const title = answer.title ?? '';
      const contentMoved = content !== base?.content;
      const titleMoved = title !== base?.title;
      setNote(answer);
      setEditable(answer.trashedAt === null);
      if (busy() || (!contentMoved && !titleMoved)) return;
      const html = contentMoved ? await toDisplayHtml(content, urlsOf(id)) : null;
      if (!current() || busy()) return;
      if (html !== null) replaceContent(html, answer.trashedAt === null);
      if (titleMoved) setTitle(title);
      noteSaver.setBase(id, { title, content });
    })();
    api.listAttachments(id).then(
      (list) => {
        if (noteRef.current?.id === id) setAttachments(list);
      },
      (err) => showError(err),
    );
    return () => {
      stale = true;
    };
  }, [version]);

  const noteId = note?.id ?? null;

  useEffect(() => {
    setAttachments([]);
    if (!noteId) return;
    let stale = false;
    getApi()
      .listAttachments(noteId)
      .then(
        (list) => {
          if (!stale) setAttachments(list);
        },
        (err) => {
          if (!stale) showError(err);
        },
      );
    return () => {
      stale = true;
    };
  }, [noteId]);

  useEffect(() => {
    if (!noteId) {
      setBacklinks([]);
      return;
    }
    let stale = false;
    getApi()
      .backlinks(noteId)
      .then(
        (list) => {
          if (!stale) setBacklinks(list);
        },
        () => {
          if (!stale) setBacklinks([]);
        },
      );
    return () => {
      stale = true;
    };
  }, [noteId, version]);

  // A save's answer becomes the open note while that note is open and shown.
  useEffect(
    () =>
      onNoteSaved((saved) => {
        if (noteRef.current?.id === saved.id && editorNote.current === saved.id) setNote(saved);
      }),
    [],
  );

  // Leaving the pane drops the dialogs.
  useEffect(() => setDialog(null), [noteId]);

  // The user's presence on the open note: at once, then every 25 s; idle on leaving it.
  useEffect(() => {
    if (!noteId) return;
    announcePresence(noteId, true);
    const repeat = setInterval(() => announcePresence(noteId, true), PRESENCE_REPEAT_MS);
    return () => {
      clearInterval(repeat);
      announcePresence(noteId, false);
    };
  }, [noteId]);

  // Sends the given fields after the pending changes; the answer becomes the open note.
  const changeFields = async (patch: NotePatch, toast?: string) => {
    const id = noteRef.current?.id;
    if (!id) return;
    await flushPending();
    try {
      const answer = await getApi().updateNote(id, patch);
      if (noteRef.current?.id === answer.id) setNote(answer);
      bumpVersion();
      if (toast) showToast(toast, 'success');
    } catch (err) {
      showError(err);
    }
  };

  // Tag changes run one after the other, each on the tags the note has
  // when it runs, so a quick add and remove never undo each other.
  const tagQueue = useRef<Promise<void>>(Promise.resolve());
  const queueTagChange = (run: (id: string) => Promise<Note | null>) => {
    const id = noteRef.current?.id;
    if (!id) return;
    tagQueue.current = tagQueue.current.then(async () => {
      await flushPending();
      try {
        const answer = await run(id);
        if (!answer) return;
        if (noteRef.current?.id === answer.id) setNote(answer);
        bumpVersion();
      } catch (err) {
        showError(err);
      }
    });
  };

  const addTag = (name: string) => queueTagChange((id) => getApi().addTagToNote(id, name));

  // The tag editor hands over the list it wants; what it took away from and
  // added to the tags it showed is applied to the note's current tags.
  const changeTags = (shown: readonly string[], wanted: readonly string[]) => {
    const removed = new Set(shown.filter((t) => !wanted.includes(t)));
    const added = wanted.filter((t) => !shown.includes(t));
    queueTagChange(async (id) => {
      const api = getApi();
      const current = await api.getNote(id);
      if (!current) return null;
      const tagIds = current.tagIds.filter((t) => !removed.has(t));
      for (const t of added) if (!tagIds.includes(t)) tagIds.push(t);
      return api.updateNote(id, { tagIds });
    });
  };

  // The reminder dialog's changes; a failure rejects, so the dialog stays open.
  const saveReminder = async (patch: NotePatch) => {
    const id = noteRef.current?.id;
    if (!id) return;
    await flushPending();
    const answer = await getApi().updateNote(id, patch);
    if (noteRef.current?.id === answer.id) setNote(answer);
    bumpVersion();
  };

  const takeRestored = (restored: Note) => {
    if (noteRef.current?.id !== restored.id) return;
    setNote(restored);
    setTitle(restored.title ?? '');
    titleOwner.current = restored.id;
    noteSaver.setBase(restored.id, { title: restored.title ?? '' });
    void toDisplayHtml(restored.content ?? '', urlsOf(restored.id)).then((html) => {
      if (noteRef.current?.id !== restored.id) return;
      replaceContent(html, restored.trashedAt === null);
      editorNote.current = restored.id;
      noteSaver.setBase(restored.id, { content: restored.content ?? '' });
      bumpVersion();
    });
  };

  // A sketch or voice memo: uploaded first, so a failure keeps the dialog
  // open with its drawing or recording; then the dialog closes and the
  // node goes in at the cursor.
  const saveMadeFile = async (made: { bytes: Blob; name: string; mime: string }) => {
    const id = editorNote.current;
    if (!id) return;
    await flushPending();
    const file = new File([made.bytes], made.name, { type: made.mime });
    const att = await getApi().addAttachment(id, file, made.name);
    setDialog(null);
    await placeAttachment(target, id, att);
    bumpVersion();
  };

  const saveTaskDue = (due: string | null) => {
    setDialog(null);
    editor.chain().focus().updateAttributes('taskItem', { due }).run();
  };

  const insertFiles = (files: readonly File[], position: number | null = null) => {
    const id = editorNote.current;
    if (!id || files.length === 0) return;
    void insertAttachments(target, id, files, position);
  };

  const openNoteLinkPicker = (range: LinkRange | null, initial: string) => {
    linkRange.current = range;
    setPickerInitial(initial.replace(/\s+/g, ' ').slice(0, PICKER_INITIAL_MAX));
    setDialog('noteLink');
  };

  const pickNoteLink = (picked: NoteSummary) => {
    setDialog(null);
    const range = linkRange.current;
    linkRange.current = null;
    const href = 'note:' + picked.id;
    const titled = [
      { type: 'text', text: picked.title || 'Ohne Titel', marks: [{ type: 'link', attrs: { href } }] },
      { type: 'text', text: ' ' },
    ];
    if (range) {
      editor.chain().focus().deleteRange(range).insertContent(titled).run();
    } else if (!editor.state.selection.empty) {
      editor.chain().focus().extendMarkRange('link').setLink({ href }).run();
    } else {
      editor.chain().focus().insertContent(titled).run();
    }
  };

  const closeNoteLinkPicker = () => {
    setDialog(null);
    const range = linkRange.current;
    linkRange.current = null;
    if (range) {
      editor
        .chain()
        .focus()
        .insertContentAt(range.from + 1, '[')
        .setTextSelection(range.from + 2)
        .run();
    } else {
      editor.commands.focus();
    }
  };

  // The record of an attachment of the open note; the list is asked afresh
  // when the pane's copy does not have it (yet).
  const knownAttachment = async (id: string): Promise<Attachment | null> => {
    const shown = attachments.find((a) => a.id === id);
    if (shown) return shown;
    const noteId = noteRef.current?.id;
    if (!noteId) return null;
    try {
      return (await getApi().listAttachments(noteId)).find((a) => a.id === id) ?? null;
    } catch {
      return null;
    }
  };

  handlers.current = {
    update() {
      if (loading.current) return;
      const id = editorNote.current;
      if (!id) return;
      setWords(countWords(editor.getText()));
      noteSaver.change(id, 'content', storedContent(editor));
    },
    textInput(v, from, to, text) {
      if (!text.endsWith('[') || !v.editable || !editorNote.current) return false;
      if (text.length === 1) {
        if (from < 1 || v.state.doc.textBetween(from - 1, from, '\n', '\n') !== '[') return false;
        openNoteLinkPicker({ from: from - 1, to }, v.state.doc.textBetween(from, to, ' ', ' '));
        return true;
      }
      // Both brackets arrived in one input: the text goes in without the second.
      if (!text.endsWith('[[')) return false;
      v.dispatch(v.state.tr.insertText(text.slice(0, -1), from, to));
      const end = from + text.length - 1;
      openNoteLinkPicker({ from: end - 1, to: end }, '');
      return true;
    },
    paste(v, event) {
      if (!v.editable || !noteRef.current) return false;
      const files = Array.from(event.clipboardData?.files ?? []);
      if (files.length === 0) return false;
      event.preventDefault();
      insertFiles(files, v.state.selection.from);
      return true;
    },
    drop(v, event) {
      const files = Array.from(event.dataTransfer?.files ?? []);
      if (files.length === 0) return false;
      event.preventDefault();
      event.stopPropagation();
      if (!v.editable || !noteRef.current) return true;
      const at = v.posAtCoords({ left: event.clientX, top: event.clientY });
      insertFiles(files, at ? at.pos : null);
      return true;
    },
    click(v, event) {
      const el = event.target instanceof Element ? event.target : null;
      const link = el?.closest('a');
      if (!link || !v.dom.contains(link)) return false;
      // The window never follows a link of the note.
      event.preventDefault();
      const action = linkAction({
        href: link.getAttribute('href'),
        attachmentId: link.getAttribute('data-attachment-id'),
        ctrlKey: event.ctrlKey,
        metaKey: event.metaKey,
      });
      switch (action.kind) {
        case 'attachment':
          void knownAttachment(action.id).then((att) => openAttachmentAsking(action.id, att));
          return true;
        case 'note':
          void flushPending();
          void openLinkedNote(action.id);
          return true;
        case 'external':
          getApi().openExternal(action.url).catch(showError);
          return true;
        default:
          return false;
      }
    },
    keyDown(_v, event) {
      if ((event.ctrlKey || event.metaKey) && event.shiftKey && !event.altKey && event.key.toLowerCase() === 'c') {
        editor.chain().focus().toggleTaskList().run();
        return true;
      }
      return false;
    },
  };

  const toolbarHooks: ToolbarHooks = {
    attach: () => void pickFiles().then((files) => insertFiles(files)),
    noteLink: () => {
      const { from, to } = editor.state.selection;
      openNoteLinkPicker(null, editor.state.doc.textBetween(from, to, ' ', ' '));
    },
    photo: () => void pickFiles('image/*', true).then((files) => insertFiles(files.map((f) => namePhoto(f)))),
    sketch: () => setDialog('sketch'),
    voiceMemo: () => setDialog('audio'),
    taskDue: () => {
      taskDueAtOpen.current = (editor.getAttributes('taskItem').due as string | null | undefined) ?? null;
      setDialog('taskDue');
    },
  };

  const attachmentActions: AttachmentActions = {
    open: (att) => void openAttachmentAsking(att.id, att),
    view: (att) => setViewedPdf({ att, readOnly: noteRef.current?.trashedAt != null }),
    save: (att) => void getApi().saveAttachment(att.id).catch(showError),
    remove: (att) =>
      void (async () => {
        const yes = await showConfirm('Anhang entfernen?', `„${att.name}“ wird gelöscht.`, { ok: 'Entfernen', danger: true });
        if (!yes) return;
        try {
          await getApi().removeAttachment(att.id);
          bumpVersion();
        } catch (err) {
          showError(err);
        }
      })(),
  };

  // Runs a store action after the pending changes; failures are shown.
  const act = (run: () => Promise<void>) => () =>
    void (async () => {
      await flushPending();
      try {
        await run();
      } catch (err) {
        showError(err);
      }
    })();

  // Starts sending the pending changes and acts at once, for actions that
  // only change what the page shows.
  const soon = (run: () => void) => () => {
    void flushPending();
    run();
  };

  const store = () => useAppStore.getState();

  const menu = () =>
    actionMenu({
      duplicate: act(async () => {
        const copy = await getApi().duplicateNote(note!.id);
        store().select(copy.id);
        bumpVersion();
        showToast('Notiz dupliziert', 'success');
      }),
      history: act(async () => setDialog('history')),
      saveTemplate: act(async () => {
        const name = await showPrompt('Als Vorlage speichern', {
          label: 'Name der Vorlage',
          value: noteRef.current?.title ?? '',
          ok: 'Speichern',
        });
        if (name === null || name.trim() === '') return;
        await getApi().createTemplate(name, toStoredHtml(editor.getHTML()));
        bumpVersion();
        showToast('Vorlage gespeichert', 'success');
      }),
      exportAs: (format) =>
        act(async () => {
          const count = await getApi().exportInteractive([note!.id], format);
          if (count !== null && count > 0) showToast('Exportiert', 'success');
        })(),
      print: act(async () => window.print()),
      info: act(async () => setDialog('info')),
      trash: act(async () => {
        await getApi().trashNote(note!.id);
        store().select(null);
        bumpVersion();
        showToast('Notiz im Papierkorb', 'success');
      }),
    });

  const trashed = note !== null && note.trashedAt !== null;
  const closeDialog = () => setDialog(null);

  return (
    <main
      className="editor-pane"
      onDragOver={(e) => {
        if (!Array.from(e.dataTransfer?.types ?? []).includes('Files')) return;
        e.preventDefault();
        if (!noteRef.current || noteRef.current.trashedAt !== null) e.dataTransfer.dropEffect = 'none';
      }}
      onDrop={(e) => {
        const files = Array.from(e.dataTransfer?.files ?? []);
        if (files.length === 0) return;
        e.preventDefault();
        if (!noteRef.current || noteRef.current.trashedAt !== null) return;
        insertFiles(files, editor.state.doc.content.size);
      }}
    >
      {!note && <EmptyState trashView={view.kind === 'trash'} />}
      <div className="editor-content" hidden={!note} data-note-id={note?.id ?? ''}>
        {note && (
          <PaneHeader
            note={note}
            lib={lib}
            presence={presence}
            focusMode={focusMode}
            actions={{
              back: soon(() => store().setMobileEditor(false)),
              moveTo: (notebookId) => void changeFields({ notebookId }, 'Notiz verschoben'),
              reminder: soon(() => setDialog('reminder')),
              togglePin: () =>
                void changeFields({ pinned: !note.pinned }, note.pinned ? 'Gelöst' : 'Angeheftet'),
              share: act(async () => setDialog('share')),
              toggleFocus: soon(() => store().setFocusMode(!focusMode)),
              menu,
            }}
          />
        )}
        {note && trashed && (
          <TrashBanner
            onRestore={act(async () => {
              await getApi().restoreNote(note.id);
              bumpVersion();
              showToast('Wiederhergestellt', 'success');
            })}
            onDelete={() =>
              void (async () => {
                const yes = await showConfirm(
                  'Endgültig löschen?',
                  'Die Notiz und ihre Anhänge werden unwiderruflich gelöscht.',
                  { ok: 'Löschen', danger: true },
                );
                if (!yes) return;
                // Unsent changes of a note deleted for good are not sent.
                noteSaver.discard(note.id);
                try {
                  await getApi().deleteNoteForever(note.id);
                  store().select(null);
                  bumpVersion();
                } catch (err) {
                  showError(err);
                }
              })()
            }
          />
        )}
        {note && !trashed && <EditorToolbar editor={editor} hooks={toolbarHooks} />}
        {note && (
          <TitleField
            inputRef={titleInput}
            value={title}
            readOnly={trashed}
            onChange={(value) => {
              setTitle(value);
              if (titleOwner.current) noteSaver.change(titleOwner.current, 'title', value);
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter' || (e.key === 'ArrowDown' && !e.shiftKey)) {
                e.preventDefault();
                focusTextStart(editor.view);
              }
            }}
          />
        )}
        {note && (
          <TagEditor
            key={note.id}
            note={note}
            lib={lib}
            disabled={trashed}
            onChange={(tagIds) => changeTags(note.tagIds, tagIds)}
            onAdd={addTag}
          />
        )}
        {note && note.sourceUrl && !note.sourceUrl.startsWith('tarvellon:') && (
          <button
            type="button"
            className="source-link"
            title={note.sourceUrl}
            onClick={() => void getApi().openExternal(note.sourceUrl!).catch(showError)}
          >
            {note.sourceUrl}
          </button>
        )}
        <EditorContent editor={editor} className="editor-body" />
        {note && (
          <AttachmentLists attachments={attachments} content={note.content ?? ''} readOnly={trashed} actions={attachmentActions} />
        )}
        {note && (
          <Backlinks
            links={backlinks}
            onOpen={(id) =>
              void (async () => {
                await flushPending();
                await openLinkedNote(id);
              })()
            }
          />
        )}
        {note && <PaneFooter note={note} words={words} />}
      </div>
      {note && dialog === 'noteLink' && (
        <NoteLinkPicker exclude={note.id} initial={pickerInitial} onPick={pickNoteLink} onClose={closeNoteLinkPicker} />
      )}
      {note && dialog === 'reminder' && <ReminderDialog note={note} onSave={saveReminder} onClose={closeDialog} />}
      {note && dialog === 'history' && <VersionHistoryDialog note={note} onRestored={takeRestored} onClose={closeDialog} />}
      {note && dialog === 'share' && (
        <ShareDialog
          note={note}
          onChanged={(changed) => {
            if (changed && noteRef.current?.id === changed.id) setNote(changed);
            bumpVersion();
          }}
          onClose={closeDialog}
        />
      )}
      {note && dialog === 'info' && <NoteInfoDialog note={note} lib={lib} attachments={attachments} onClose={closeDialog} />}
      {note && dialog === 'taskDue' && (
        <TaskDueDialog
          due={taskDueAtOpen.current}
          onSave={saveTaskDue}
          onClose={closeDialog}
        />
      )}
      {note && dialog === 'sketch' && <SketchDialog onSave={saveMadeFile} onClose={closeDialog} />}
      {note && dialog === 'audio' && <VoiceMemoDialog onSave={saveMadeFile} onClose={closeDialog} />}
      {viewedPdf && (
        <PdfViewer
          attachment={viewedPdf.att}
          noteId={viewedPdf.att.noteId}
          readOnly={viewedPdf.readOnly}
          onClose={() => setViewedPdf(null)}
          onSaved={bumpVersion}
        />
      )}
    </main>
  );
}

interface EditorHandlers {
  update(): void;
  textInput(view: EditorView, from: number, to: number, text: string): boolean;
  paste(view: EditorView, event: ClipboardEvent): boolean;
  drop(view: EditorView, event: DragEvent): boolean;
  click(view: EditorView, event: MouseEvent): boolean;
  keyDown(view: EditorView, event: KeyboardEvent): boolean;
}

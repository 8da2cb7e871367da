// The state of the PDF viewer, one hook per part: the document and its page list, zoom, tool
// and colour, the marks and whether they changed, the keys it takes while it
// is open, saving, the marked copy and the choice on closing.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { PDFDocumentProxy, PageViewport } from 'pdfjs-dist';
import { getApi } from '../api/select';
import type { Attachment } from '../api/types';
import { useFocusTrap, useModalLayer } from '../frame/Modal';
import { failureText, showError, showToast } from '../frame/toasts';
import { fetchAttachmentBlob, openPdf } from '../ocr/recognition';
import {
  MARK_COLORS,
  markedCopyName,
  parseAnnotations,
  serializeAnnotations,
  START_SCALE,
  type PdfAnnotationItem,
  type StoredItem,
} from './annotations';
import { exportMarkedPdf } from './exportMarked';

export const MAX_SHOWN_PAGES = 300;
export const OPEN_FAILED = 'Die PDF-Datei kann nicht geöffnet werden: ';

export type Tool = 'hand' | 'highlight' | 'ink' | 'note' | 'erase';

export interface PdfViewerProps {
  attachment: Pick<Attachment, 'id' | 'name' | 'annotations'>;
  // The note that owns the PDF; the one at opening counts.
  noteId: string;
  readOnly: boolean;
  onClose: () => void;
  onSaved: () => void;
}

export interface PageEntry {
  n: number;
  viewport: PageViewport;
}

// The document and its page list at the current zoom.
export function usePdfDocument(attachmentId: string) {
  const [doc, setDoc] = useState<PDFDocumentProxy | null>(null);
  const bytes = useRef<Uint8Array | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [pages, setPages] = useState<PageEntry[] | null>(null);
  const [scale, setScale] = useState(START_SCALE);
  const [error, setError] = useState<string | null>(null);

  // Opening: the fetched bytes stay as they are for the marked copy.
  useEffect(() => {
    let closed = false;
    let opened: PDFDocumentProxy | null = null;
    (async () => {
      try {
        const data = await fetchAttachmentBlob(attachmentId);
        if (closed) return;
        bytes.current = data;
        setLoaded(true);
        const d = await openPdf(data.slice());
        if (closed) {
          void d.destroy();
          return;
        }
        opened = d;
        setDoc(d);
      } catch (err) {
        if (!closed) setError(OPEN_FAILED + failureText(err));
      }
    })();
    return () => {
      closed = true;
      if (opened) void opened.destroy();
    };
  }, [attachmentId]);

  // The page list at the current zoom; a list of an older zoom is dropped.
  useEffect(() => {
    if (!doc) return;
    let stale = false;
    (async () => {
      try {
        const list: PageEntry[] = [];
        const last = Math.min(doc.numPages, MAX_SHOWN_PAGES);
        for (let n = 1; n <= last; n++) {
          const page = await doc.getPage(n);
          if (stale) return;
          list.push({ n, viewport: page.getViewport({ scale }) });
        }
        if (!stale) setPages(list);
      } catch (err) {
        if (!stale) showError(err);
      }
    })();
    return () => {
      stale = true;
    };
  }, [doc, scale]);

  return { doc, bytes, loaded, pages, scale, setScale, error };
}

export type PdfDocumentState = ReturnType<typeof usePdfDocument>;

// The tool and colour; a read-only viewer only turns pages.
export function usePdfTools(readOnly: boolean) {
  const [tool, setTool] = useState<Tool>(readOnly ? 'hand' : 'highlight');
  const [color, setColor] = useState<string>(MARK_COLORS[0]);

  const activeTool: Tool = readOnly ? 'hand' : tool;

  return { activeTool, setTool, color, setColor };
}

// The marks and whether they changed since they were last saved.
export function usePdfMarks(annotations: Attachment['annotations']) {
  const [marks, setMarksState] = useState<StoredItem[]>(() => parseAnnotations(annotations));
  const marksRef = useRef(marks);
  const [changed, setChangedState] = useState(false);
  const changedRef = useRef(false);

  const setMarks = (next: StoredItem[]) => {
    marksRef.current = next;
    setMarksState(next);
  };
  const setChanged = (v: boolean) => {
    changedRef.current = v;
    setChangedState(v);
  };
  const change = (next: StoredItem[]) => {
    setMarks(next);
    setChanged(true);
  };

  // A page's changes to the marks.
  const addMark = (m: PdfAnnotationItem) => change([...marksRef.current, m]);
  const removeMark = (m: StoredItem) => change(marksRef.current.filter((x) => x !== m));
  const replaceMark = (m: StoredItem, next: StoredItem) => change(marksRef.current.map((x) => (x === m ? next : x)));

  return { marks, marksRef, changed, changedRef, setChanged, addMark, removeMark, replaceMark };
}

export type PdfMarksState = ReturnType<typeof usePdfMarks>;

// Saving the marks and the marked copy.
export function usePdfSaving(
  { attachment, noteId: openedFor, onSaved }: Pick<PdfViewerProps, 'attachment' | 'noteId' | 'onSaved'>,
  bytes: PdfDocumentState['bytes'],
  { marksRef, changedRef, setChanged }: Pick<PdfMarksState, 'marksRef' | 'changedRef' | 'setChanged'>,
) {
  const [noteId] = useState(openedFor);
  const [copying, setCopying] = useState(false);

  const save = useCallback(async (): Promise<boolean> => {
    try {
      await getApi().setAttachmentAnnotations(attachment.id, serializeAnnotations(marksRef.current));
    } catch (err) {
      showError(err);
      return false;
    }
    setChanged(false);
    onSaved();
    showToast('Markierungen gespeichert', 'success');
    return true;
  }, [attachment.id, onSaved]);

  const copy = async () => {
    if (!bytes.current) return;
    setCopying(true);
    try {
      if (changedRef.current && !(await save())) return;
      const out = await exportMarkedPdf(bytes.current.slice(), marksRef.current);
      const name = markedCopyName(attachment.name);
      await getApi().addAttachment(noteId, new Blob([out as BlobPart], { type: 'application/pdf' }), name);
      onSaved();
      showToast(`„${name}“ wurde der Notiz angehängt`, 'success');
    } catch (err) {
      showError(err);
    } finally {
      setCopying(false);
    }
  };

  return { save, copy, copying };
}

// Closing, with the question whether unsaved marks are kept.
export function usePdfClosing(
  { readOnly, onClose }: Pick<PdfViewerProps, 'readOnly' | 'onClose'>,
  changedRef: PdfMarksState['changedRef'],
  save: () => Promise<boolean>,
) {
  const [asking, setAsking] = useState(false);

  const requestClose = useCallback(() => {
    if (!readOnly && changedRef.current) setAsking(true);
    else onClose();
  }, [readOnly, onClose]);

  const closeChoice = async (choice: 'save' | 'discard' | 'cancel') => {
    if (choice === 'cancel') {
      setAsking(false);
      return;
    }
    if (choice === 'save') {
      setAsking(false);
      if (!(await save())) return;
    }
    onClose();
  };

  return { asking, requestClose, closeChoice };
}

// The viewer's own layer: the focus and the keys it takes while it is open.
export function usePdfKeys(readOnly: boolean, requestClose: () => void, save: () => Promise<boolean>) {
  const isTop = useModalLayer();
  const root = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLDivElement>(null);

  // The focus moves into the viewer, stays there and goes back where it was on closing.
  useFocusTrap(root, isTop, scroller);

  // Escape and Ctrl/Cmd+S; a dialog above the viewer takes its own keys.
  // No key reaches the window-wide commands while the viewer is open.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isTop()) return;
      // The key is the viewer's alone: a dialog that it opens now must not
      // see the same key press.
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        requestClose();
      } else if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 's') {
        e.preventDefault();
        e.stopPropagation();
        if (!readOnly) void save();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [requestClose, readOnly, save, isTop]);

  return { root, scroller };
}

// The formatting toolbar above the title and the editor.
import type { ChainedCommands, Editor } from '@tiptap/core';
import {
  AlignCenter,
  AlignLeft,
  AlignRight,
  Bold,
  CalendarClock,
  Camera,
  Code,
  Flag,
  Heading1,
  Heading2,
  Heading3,
  Highlighter,
  Italic,
  Link,
  Link2,
  List,
  ListChecks,
  ListOrdered,
  Mic,
  Minus,
  Paperclip,
  PenTool,
  Pilcrow,
  Quote,
  Redo2,
  RemoveFormatting,
  SquareCode,
  Strikethrough,
  Table,
  Underline,
  Undo2,
  type LucideIcon,
} from 'lucide-react';
import { showPrompt } from '../frame/dialogs';
import { openMenuAt, type MenuItem } from '../frame/menu';
import { showToast } from '../frame/toasts';
import { isAllowedLink } from './extensions';

// What the pane does for the buttons that hand over to it.
export interface ToolbarHooks {
  attach(): void;
  noteLink(): void;
  photo(): void;
  sketch(): void;
  voiceMemo(): void;
  taskDue(): void;
}

export interface ToolbarButton {
  title: string;
  icon: LucideIcon;
  active?: (editor: Editor) => boolean;
  disabled?: (editor: Editor) => boolean;
  // Shown only while this holds.
  shown?: (editor: Editor) => boolean;
  run: (editor: Editor, hooks: ToolbarHooks, button: HTMLElement) => void;
}

export type ToolbarEntry = ToolbarButton | 'separator';

// Gives the editor the focus and runs one chain of commands.
function edit(make: (chain: ChainedCommands) => ChainedCommands) {
  return (editor: Editor) => {
    make(editor.chain().focus()).run();
  };
}

const inTaskItem = (e: Editor) => e.isActive('taskItem');

// The store keeps links of these schemes only (and addresses without one).
export const LINK_REFUSED = 'Diese Adresse kann nicht verlinkt werden. Möglich sind http, https, mailto, tel und Links zu Notizen.';

export async function promptLink(editor: Editor): Promise<void> {
  const current = editor.getAttributes('link').href as string | undefined;
  const answer = await showPrompt('Link einfügen', { label: 'Adresse', value: current || 'https://', ok: 'Übernehmen' });
  if (answer === null) return;
  const href = answer.trim();
  if (href === '' || href === 'https://') {
    editor.chain().focus().extendMarkRange('link').unsetLink().run();
    return;
  }
  if (!isAllowedLink(href)) {
    showToast(LINK_REFUSED, 'error');
    return;
  }
  editor.chain().focus().extendMarkRange('link').setLink({ href }).run();
}

export function tableMenu(editor: Editor): MenuItem[] {
  const cmd = (make: (chain: ChainedCommands) => ChainedCommands) => () => edit(make)(editor);
  return [
    { label: 'Zeile darüber', onClick: cmd((c) => c.addRowBefore()) },
    { label: 'Zeile darunter', onClick: cmd((c) => c.addRowAfter()) },
    { label: 'Spalte links', onClick: cmd((c) => c.addColumnBefore()) },
    { label: 'Spalte rechts', onClick: cmd((c) => c.addColumnAfter()) },
    { separator: true },
    { label: 'Kopfzeile ein/aus', onClick: cmd((c) => c.toggleHeaderRow()) },
    { label: 'Zellen verbinden/teilen', onClick: cmd((c) => c.mergeOrSplit()) },
    { separator: true },
    { label: 'Zeile löschen', danger: true, onClick: cmd((c) => c.deleteRow()) },
    { label: 'Spalte löschen', danger: true, onClick: cmd((c) => c.deleteColumn()) },
    { label: 'Tabelle löschen', danger: true, onClick: cmd((c) => c.deleteTable()) },
  ];
}

export const TOOLBAR: readonly ToolbarEntry[] = [
  { title: 'Rückgängig (Strg+Z)', icon: Undo2, disabled: (e) => !e.can().undo(), run: edit((c) => c.undo()) },
  { title: 'Wiederholen (Strg+Y)', icon: Redo2, disabled: (e) => !e.can().redo(), run: edit((c) => c.redo()) },
  'separator',
  { title: 'Text', icon: Pilcrow, active: (e) => e.isActive('paragraph'), run: edit((c) => c.setParagraph()) },
  {
    title: 'Überschrift 1',
    icon: Heading1,
    active: (e) => e.isActive('heading', { level: 1 }),
    run: edit((c) => c.toggleHeading({ level: 1 })),
  },
  {
    title: 'Überschrift 2',
    icon: Heading2,
    active: (e) => e.isActive('heading', { level: 2 }),
    run: edit((c) => c.toggleHeading({ level: 2 })),
  },
  {
    title: 'Überschrift 3',
    icon: Heading3,
    active: (e) => e.isActive('heading', { level: 3 }),
    run: edit((c) => c.toggleHeading({ level: 3 })),
  },
  'separator',
  { title: 'Fett (Strg+B)', icon: Bold, active: (e) => e.isActive('bold'), run: edit((c) => c.toggleBold()) },
  { title: 'Kursiv (Strg+I)', icon: Italic, active: (e) => e.isActive('italic'), run: edit((c) => c.toggleItalic()) },
  {
    title: 'Unterstrichen (Strg+U)',
    icon: Underline,
    active: (e) => e.isActive('underline'),
    run: edit((c) => c.toggleUnderline()),
  },
  { title: 'Durchgestrichen', icon: Strikethrough, active: (e) => e.isActive('strike'), run: edit((c) => c.toggleStrike()) },
  { title: 'Markieren', icon: Highlighter, active: (e) => e.isActive('highlight'), run: edit((c) => c.toggleHighlight()) },
  { title: 'Code', icon: Code, active: (e) => e.isActive('code'), run: edit((c) => c.toggleCode()) },
  { title: 'Link (Strg+K im Editor)', icon: Link, active: (e) => e.isActive('link'), run: (e) => void promptLink(e) },
  'separator',
  { title: 'Aufzählung', icon: List, active: (e) => e.isActive('bulletList'), run: edit((c) => c.toggleBulletList()) },
  {
    title: 'Nummerierung',
    icon: ListOrdered,
    active: (e) => e.isActive('orderedList'),
    run: edit((c) => c.toggleOrderedList()),
  },
  {
    title: 'Checkliste (Strg+Shift+C)',
    icon: ListChecks,
    active: (e) => e.isActive('taskList'),
    run: edit((c) => c.toggleTaskList()),
  },
  {
    title: 'Fälligkeit setzen',
    icon: CalendarClock,
    shown: inTaskItem,
    active: (e) => !!e.getAttributes('taskItem').due,
    run: (_e, hooks) => hooks.taskDue(),
  },
  {
    title: 'Hohe Priorität',
    icon: Flag,
    shown: inTaskItem,
    active: (e) => e.getAttributes('taskItem').priority === 'high',
    run: (e) => {
      const high = e.getAttributes('taskItem').priority === 'high';
      edit((c) => c.updateAttributes('taskItem', { priority: high ? null : 'high' }))(e);
    },
  },
  'separator',
  {
    title: 'Linksbündig',
    icon: AlignLeft,
    active: (e) => e.isActive({ textAlign: 'left' }),
    run: edit((c) => c.setTextAlign('left')),
  },
  {
    title: 'Zentriert',
    icon: AlignCenter,
    active: (e) => e.isActive({ textAlign: 'center' }),
    run: edit((c) => c.setTextAlign('center')),
  },
  {
    title: 'Rechtsbündig',
    icon: AlignRight,
    active: (e) => e.isActive({ textAlign: 'right' }),
    run: edit((c) => c.setTextAlign('right')),
  },
  'separator',
  { title: 'Zitat', icon: Quote, active: (e) => e.isActive('blockquote'), run: edit((c) => c.toggleBlockquote()) },
  { title: 'Codeblock', icon: SquareCode, active: (e) => e.isActive('codeBlock'), run: edit((c) => c.toggleCodeBlock()) },
  { title: 'Trennlinie', icon: Minus, run: edit((c) => c.setHorizontalRule()) },
  {
    title: 'Tabelle',
    icon: Table,
    active: (e) => e.isActive('table'),
    run: (e, _hooks, button) => {
      if (!e.isActive('table')) {
        edit((c) => c.insertTable({ rows: 3, cols: 3, withHeaderRow: true }))(e);
        return;
      }
      // The button keeps the focus where it was: as a rule the editing surface.
      const focused = document.activeElement;
      openMenuAt(focused instanceof Element && focused !== document.body ? focused : button, tableMenu(e));
    },
  },
  { title: 'Bild oder Datei anhängen', icon: Paperclip, run: (_e, hooks) => hooks.attach() },
  {
    title: 'Link zu einer Notiz ([[)',
    icon: Link2,
    active: (e) => e.isActive('link') && String(e.getAttributes('link').href ?? '').startsWith('note:'),
    run: (_e, hooks) => hooks.noteLink(),
  },
  { title: 'Foto aufnehmen', icon: Camera, run: (_e, hooks) => hooks.photo() },
  { title: 'Skizze oder Handschrift', icon: PenTool, run: (_e, hooks) => hooks.sketch() },
  { title: 'Sprachnotiz aufnehmen', icon: Mic, run: (_e, hooks) => hooks.voiceMemo() },
  {
    title: 'Formatierung entfernen',
    icon: RemoveFormatting,
    run: edit((c) => c.unsetAllMarks().clearNodes()),
  },
];

export interface EditorToolbarProps {
  editor: Editor;
  hooks: ToolbarHooks;
}

// Drawn from the editor's state on every redraw of the pane.
export function EditorToolbar({ editor, hooks }: EditorToolbarProps) {
  return (
    <div className="toolbar" role="toolbar" aria-label="Formatierung">
      {TOOLBAR.map((entry, i) => {
        if (entry === 'separator') return <span key={i} className="tb-sep" role="separator" aria-orientation="vertical" />;
        if (entry.shown && !entry.shown(editor)) return null;
        const active = entry.active ? entry.active(editor) : undefined;
        const disabled = entry.disabled ? entry.disabled(editor) : false;
        const Icon = entry.icon;
        return (
          <button
            key={i}
            type="button"
            className={active ? 'tb-btn active' : 'tb-btn'}
            title={entry.title}
            aria-label={entry.title}
            aria-pressed={active}
            disabled={disabled}
            // The editor keeps its focus and selection.
            onMouseDown={(e) => e.preventDefault()}
            onClick={(e) => entry.run(editor, hooks, e.currentTarget)}
          >
            <Icon size={16} />
          </button>
        );
      })}
    </div>
  );
}

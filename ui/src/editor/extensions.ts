// The editor's document model: the extension list and the program's own
// nodes and attributes.
import { mergeAttributes, Node, type Extensions } from '@tiptap/core';
import Highlight from '@tiptap/extension-highlight';
import Image from '@tiptap/extension-image';
import Link, { isAllowedUri } from '@tiptap/extension-link';
import { TaskItem, TaskList } from '@tiptap/extension-list';
import { Table, TableCell, TableHeader, TableRow } from '@tiptap/extension-table';
import TextAlign from '@tiptap/extension-text-align';
import { Placeholder } from '@tiptap/extensions';
import StarterKit from '@tiptap/starter-kit';
import { dueLabel, dueState, validDue } from './due';

// Schemes recognised in typed and pasted addresses besides the web schemes;
// none of them needs "//" after the colon.
export const LINK_PROTOCOLS = ['att', 'note', 'mailto', 'tel'].map((scheme) => ({ scheme, optionalSlashes: true }));

// att: and note: addresses, the usual schemes, or no scheme at all.
export function isAllowedLink(url: string | null | undefined): boolean {
  if (!url) return true;
  if (url.startsWith('att:') || url.startsWith('note:')) return true;
  return !!isAllowedUri(url, ['att', 'note']);
}

const attachmentIdAttribute = {
  default: null,
  parseHTML: (el: HTMLElement) => el.getAttribute('data-attachment-id'),
  renderHTML: (attrs: Record<string, unknown>) =>
    attrs.attachmentId ? { 'data-attachment-id': attrs.attachmentId } : {},
};

export const NoteLink = Link.extend({
  addAttributes() {
    return {
      href: { default: null, parseHTML: (el: HTMLElement) => el.getAttribute('href') },
      attachmentId: attachmentIdAttribute,
      dataType: {
        default: null,
        parseHTML: (el: HTMLElement) => el.getAttribute('data-type'),
        renderHTML: (attrs: Record<string, unknown>) => (attrs.dataType ? { 'data-type': attrs.dataType } : {}),
      },
    };
  },
});

export const NoteImage = Image.extend({
  addAttributes() {
    return { ...this.parent?.(), attachmentId: attachmentIdAttribute };
  },
  addInputRules() {
    return [];
  },
});

export const NoteTaskItem = TaskItem.extend({
  addAttributes() {
    return {
      ...this.parent?.(),
      due: {
        default: null,
        keepOnSplit: false,
        parseHTML: (el: HTMLElement) => validDue(el.getAttribute('data-due')),
        // Label and state follow the clock at every drawing and writing.
        renderHTML: (attrs: Record<string, unknown>) => {
          const due = typeof attrs.due === 'string' ? attrs.due : null;
          if (!due) return {};
          return { 'data-due': due, 'data-due-label': '📅 ' + dueLabel(due), 'data-due-state': dueState(due) };
        },
      },
      priority: {
        default: null,
        keepOnSplit: false,
        parseHTML: (el: HTMLElement) => (el.getAttribute('data-priority') === 'high' ? 'high' : null),
        renderHTML: (attrs: Record<string, unknown>) => (attrs.priority ? { 'data-priority': attrs.priority } : {}),
      },
    };
  },
});

export const AudioNode = Node.create({
  name: 'audio',
  group: 'block',
  atom: true,
  draggable: true,
  addAttributes() {
    return { src: { default: null }, attachmentId: attachmentIdAttribute };
  },
  parseHTML() {
    return [{ tag: 'audio[src]' }];
  },
  renderHTML({ HTMLAttributes }) {
    return ['audio', mergeAttributes(HTMLAttributes, { controls: 'true', preload: 'metadata' })];
  },
});

export function editorExtensions(placeholder: string): Extensions {
  return [
    StarterKit.configure({
      heading: { levels: [1, 2, 3] },
      link: false,
      undoRedo: { depth: 100, newGroupDelay: 500 },
    }),
    NoteLink.configure({
      openOnClick: false,
      autolink: true,
      linkOnPaste: true,
      protocols: LINK_PROTOCOLS,
      HTMLAttributes: { rel: 'noopener noreferrer', target: null, class: null },
      isAllowedUri: (url) => isAllowedLink(url),
    }),
    NoteImage.configure({ inline: false, allowBase64: true }),
    TaskList,
    NoteTaskItem.configure({ nested: true }),
    AudioNode,
    TextAlign.configure({ types: ['heading', 'paragraph'] }),
    Highlight.configure({ multicolor: false }),
    Placeholder.configure({ placeholder }),
    Table.configure({ resizable: true, handleWidth: 5, cellMinWidth: 25, lastColumnResizable: true }),
    TableRow,
    TableHeader,
    TableCell,
  ];
}

import { Editor } from '@tiptap/core';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setApiForTests } from '../api/select';
import { useToastStore } from '../frame/toasts';
import { initialState, useAppStore } from '../state/store';
import { fakeApi, fakeAttachment } from '../testing/fakeApi';
import { insertAttachments, namePhoto, PASTED_NAME } from './attachments';
import { editorExtensions } from './extensions';

let editor: Editor;
let uploads: { noteId: string; name: string }[];
let next = 0;

beforeEach(() => {
  editor = new Editor({ element: document.createElement('div'), extensions: editorExtensions('x'), content: '<p>ab</p>' });
  uploads = [];
  next = 0;
  useToastStore.setState({ toasts: [] });
  useAppStore.setState(initialState());
  setApiForTests(
    fakeApi({
      addAttachment: async (noteId, file, name) => {
        if (name.startsWith('kaputt')) throw 'Dateifehler: voll';
        uploads.push({ noteId, name });
        return fakeAttachment(`id${++next}`, { noteId, name, mime: file.type, size: file.size });
      },
    }),
  );
});
afterEach(() => {
  editor.destroy();
  setApiForTests(null);
});

const file = (name: string, type: string) => new File(['x'], name, { type });

describe('insertAttachments', () => {
  it('inserts images, audio and file links, each at the given position', async () => {
    await insertAttachments(
      { editor, isOpen: () => true },
      'n1',
      [file('a.png', 'image/png'), file('b.ogg', 'audio/ogg'), file('c.pdf', 'application/pdf')],
      2,
    );
    expect(uploads).toEqual([
      { noteId: 'n1', name: 'a.png' },
      { noteId: 'n1', name: 'b.ogg' },
      { noteId: 'n1', name: 'c.pdf' },
    ]);
    const html = editor.getHTML();
    expect(html).toContain('<img src="/att/id1" alt="a.png" data-attachment-id="id1">');
    expect(html).toContain('<audio src="blob:id2" data-attachment-id="id2" controls="true" preload="metadata"></audio>');
    expect(html).toContain(
      '<p><a rel="noopener noreferrer" href="att:id3" data-attachment-id="id3" data-type="attachment">📎 c.pdf</a></p>',
    );
    expect(html.startsWith('<p>a</p>')).toBe(true);
    expect(useAppStore.getState().version).toBe(1);
  });

  it('names a pasted file without a name', async () => {
    await insertAttachments({ editor, isOpen: () => true }, 'n1', [file('', 'image/png')]);
    expect(uploads[0].name).toBe(PASTED_NAME);
  });

  it('inserts nothing into a note opened while uploading, and reports a failed file by itself', async () => {
    await insertAttachments({ editor, isOpen: () => false }, 'n1', [file('a.png', 'image/png')]);
    expect(editor.getHTML()).toBe('<p>ab</p>');
    expect(uploads).toHaveLength(1);
    await insertAttachments({ editor, isOpen: () => true }, 'n1', [file('kaputt.png', 'image/png'), file('gut.txt', 'text/plain')]);
    expect(useToastStore.getState().toasts.map((t) => t.text)).toEqual(['Dateifehler: voll']);
    expect(editor.getHTML()).toContain('📎 gut.txt');
  });

  it('puts a file after a selected node instead of replacing it', async () => {
    editor.commands.setContent('<img src="/att/x" data-attachment-id="x"><p>t</p>');
    editor.commands.setNodeSelection(0);
    await insertAttachments({ editor, isOpen: () => true }, 'n1', [file('n.png', 'image/png')]);
    const html = editor.getHTML();
    expect(html.indexOf('data-attachment-id="x"')).toBeLessThan(html.indexOf('data-attachment-id="id1"'));
  });
});

describe('namePhoto', () => {
  it('names photos without a useful name after the local time', () => {
    const at = new Date(2026, 2, 1, 9, 5, 7);
    const named = namePhoto(new File(['x'], 'image.jpg', { type: '' }), at);
    expect(named.name).toBe('Foto 1.3.2026, 09-05-07.jpg');
    expect(named.type).toBe('image/jpeg');
    const own = new File(['x'], 'urlaub.png', { type: 'image/png' });
    expect(namePhoto(own, at)).toBe(own);
    expect(namePhoto(new File(['x'], '', { type: 'image/png' }), at).type).toBe('image/png');
  });
});

import { Editor } from '@tiptap/core';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setApiForTests } from '../api/select';
import type { OpenAttachmentAnswer } from '../api/types';
import { useDialogStore } from '../frame/dialogs';
import { useToastStore } from '../frame/toasts';
import { initialState, useAppStore } from '../state/store';
import { fakeApi, fakeAttachment } from '../testing/fakeApi';
import { insertAttachments, namePhoto, openAttachmentAsking, PASTED_NAME } from './attachments';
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
const PDF_LINK = '<a rel="noopener noreferrer" href="att:id1" data-attachment-id="id1" data-type="attachment">📎 n.pdf</a>';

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

  // The key typed after a file goes in goes after its node, never in its place.
  it.each([
    ['a picture at the end', '<p>ab</p>', 3, 'image/png', null, '<p>ab</p><img src="/att/id1" alt="n.png" data-attachment-id="id1"><p>x</p>'],
    ['a picture inside a line', '<p>ab</p>', 2, 'image/png', null, '<p>a</p><img src="/att/id1" alt="n.png" data-attachment-id="id1"><p>xb</p>'],
    ['a picture before a picture', '<p>ab</p><img src="/att/y" data-attachment-id="y">', 3, 'image/png', null,
      '<p>ab</p><img src="/att/id1" alt="n.png" data-attachment-id="id1"><p>x</p><img src="/att/y" data-attachment-id="y"><p></p>'],
    ['a voice memo at the end', '<p>ab</p>', 3, 'audio/ogg', null,
      '<p>ab</p><audio src="blob:id1" data-attachment-id="id1" controls="true" preload="metadata"></audio><p>x</p>'],
    ['a picture dropped at the end', '<p>ab</p>', 1, 'image/png', 4, '<p>ab</p><img src="/att/id1" alt="n.png" data-attachment-id="id1"><p>x</p>'],
    ['a PDF at the end', '<p>ab</p>', 3, 'application/pdf', null, `<p>ab</p><p>${PDF_LINK}x</p>`],
    ['a PDF inside a line', '<p>ab</p>', 2, 'application/pdf', null, `<p>a</p><p>${PDF_LINK}</p><p>xb</p>`],
    ['a PDF dropped at the end', '<p>ab</p>', 1, 'application/pdf', 4, `<p>ab</p><p>${PDF_LINK}x</p>`],
  ])('leaves the cursor after %s', async (_what, content, cursor, type, position, html) => {
    editor.commands.setContent(content);
    editor.commands.setTextSelection(cursor);
    const name = { 'image/png': 'n.png', 'audio/ogg': 'n.ogg' }[type] ?? 'n.pdf';
    await insertAttachments({ editor, isOpen: () => true }, 'n1', [file(name, type)], position);
    editor.commands.insertContent('x');
    expect(editor.getHTML()).toBe(html);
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

describe('openAttachmentAsking', () => {
  let calls: [string, boolean | undefined][];
  // The adapter asks back unless confirmed, like the program for a file of
  // no known harmless type.
  const answering = (answer: OpenAttachmentAnswer) => {
    calls = [];
    setApiForTests(
      fakeApi({
        openAttachment: async (id, confirmed) => {
          calls.push([id, confirmed]);
          return confirmed ? null : answer;
        },
      }),
    );
  };
  const question = async () => {
    await new Promise((r) => setTimeout(r, 0));
    const request = useDialogStore.getState().request;
    return request?.type === 'confirm' ? request : null;
  };

  it('asks when the adapter answers so, and opens only after a yes', async () => {
    answering({ ask: 'content', name: 'Rechnung.desktop.pdf' });
    const known = { name: 'Rechnung.desktop\u0000.pdf', mime: 'application/pdf' };
    for (const yes of [false, true]) {
      const done = openAttachmentAsking('a1', known);
      const asked = await question();
      expect(asked?.title).toBe('Anhang öffnen?');
      expect(asked?.message).toBe(
        '„Rechnung.desktop.pdf“ enthält etwas anderes, als sein Name sagt, und kann ein Programm ausführen. Trotzdem öffnen?',
      );
      asked!.settle(yes);
      await done;
    }
    expect(calls).toEqual([
      ['a1', false],
      ['a1', false],
      ['a1', true],
    ]);
  });

  it('asks first for a name that can run a program, shown as it is written, and then opens without asking again', async () => {
    answering({ ask: 'type', name: 'aufräumen.sh' });
    const done = openAttachmentAsking('a2', { name: 'aufräumen.sh\u202E', mime: 'text/plain' });
    const asked = await question();
    expect(asked?.message).toBe('„aufräumen.sh“ kann ein Programm ausführen. Trotzdem öffnen?');
    asked!.settle(true);
    await done;
    expect(calls).toEqual([['a2', true]]);
    expect(await question()).toBeNull();
  });

  it('a PDF the system has no program for is offered to the viewer, when there is one', async () => {
    const noProgram = 'Für diese Datei ist kein Programm eingerichtet.';
    for (const yes of [false, true]) {
      answering({ noProgram });
      let viewed = 0;
      const done = openAttachmentAsking('a4', { name: 'Rechnung.pdf', mime: 'application/pdf' }, () => viewed++);
      const asked = await question();
      expect(asked?.title).toBe('PDF ansehen?');
      expect(asked?.message).toBe(`${noProgram} Die PDF lässt sich hier ansehen.`);
      expect(asked?.options.ok).toBe('Ansehen & markieren');
      asked!.settle(yes);
      await done;
      expect(viewed).toBe(yes ? 1 : 0);
    }
    expect(useToastStore.getState().toasts).toEqual([]);
    // Without a viewer at hand the text is shown.
    answering({ noProgram });
    await openAttachmentAsking('a4', { name: 'Rechnung.pdf', mime: 'application/pdf' });
    expect(await question()).toBeNull();
    expect(useToastStore.getState().toasts.map((t) => t.text)).toEqual([noProgram]);
  });

  it('a harmless file opens at once', async () => {
    answering(null);
    await openAttachmentAsking('a3', { name: 'Rechnung.pdf', mime: 'application/pdf' });
    expect(calls).toEqual([['a3', false]]);
    expect(await question()).toBeNull();
  });
});

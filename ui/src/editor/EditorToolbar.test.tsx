import { Editor } from '@tiptap/core';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useEffect, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useDialogStore } from '../frame/dialogs';
import { closeMenu, useMenuStore } from '../frame/menu';
import { useToastStore } from '../frame/toasts';
import { EditorToolbar, LINK_REFUSED, TOOLBAR, type ToolbarHooks } from './EditorToolbar';
import { editorExtensions } from './extensions';

let editor: Editor;
let hooks: ToolbarHooks;

function Harness() {
  const [, redraw] = useState(0);
  useEffect(() => {
    const f = () => redraw((n) => n + 1);
    editor.on('transaction', f);
    return () => {
      editor.off('transaction', f);
    };
  }, []);
  return <EditorToolbar editor={editor} hooks={hooks} />;
}

function show(html: string, selection?: number | { from: number; to: number }) {
  act(() => {
    editor.commands.setContent(html);
    if (selection !== undefined) editor.commands.setTextSelection(selection);
  });
}

const button = (title: string) => screen.getByRole('button', { name: title });
const press = (title: string) => act(() => fireEvent.click(button(title)));

beforeEach(() => {
  editor = new Editor({ element: document.createElement('div'), extensions: editorExtensions('x') });
  hooks = {
    attach: vi.fn(),
    noteLink: vi.fn(),
    photo: vi.fn(),
    sketch: vi.fn(),
    voiceMemo: vi.fn(),
    taskDue: vi.fn(),
  };
  useDialogStore.setState({ request: null });
  closeMenu();
  render(<Harness />);
});
afterEach(() => {
  cleanup();
  editor.destroy();
});

const TITLES = [
  'Rückgängig (Strg+Z)',
  'Wiederholen (Strg+Y)',
  '|',
  'Text',
  'Überschrift 1',
  'Überschrift 2',
  'Überschrift 3',
  '|',
  'Fett (Strg+B)',
  'Kursiv (Strg+I)',
  'Unterstrichen (Strg+U)',
  'Durchgestrichen',
  'Markieren',
  'Code',
  'Link (Strg+K im Editor)',
  '|',
  'Aufzählung',
  'Nummerierung',
  'Checkliste (Strg+Shift+C)',
  'Fälligkeit setzen',
  'Hohe Priorität',
  '|',
  'Linksbündig',
  'Zentriert',
  'Rechtsbündig',
  '|',
  'Zitat',
  'Codeblock',
  'Trennlinie',
  'Tabelle',
  'Bild oder Datei anhängen',
  'Link zu einer Notiz ([[)',
  'Foto aufnehmen',
  'Skizze oder Handschrift',
  'Sprachnotiz aufnehmen',
  'Formatierung entfernen',
];

describe('the button table', () => {
  it('lists the buttons in order, in groups', () => {
    expect(TOOLBAR.map((b) => (b === 'separator' ? '|' : b.title))).toEqual(TITLES);
  });

  it('is a toolbar named Formatierung whose buttons are named by their titles', () => {
    const bar = screen.getByRole('toolbar', { name: 'Formatierung' });
    const shown = screen.getAllByRole('button').map((b) => b.getAttribute('title'));
    expect(shown).toEqual(TITLES.filter((t) => t !== '|' && t !== 'Fälligkeit setzen' && t !== 'Hohe Priorität'));
    expect(bar.querySelectorAll('[role="separator"]')).toHaveLength(5);
    for (const b of screen.getAllByRole('button')) expect(b.getAttribute('aria-label')).toBe(b.getAttribute('title'));
  });

  it('keeps the focus in the editor when a button is pressed', () => {
    const down = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    button('Fett (Strg+B)').dispatchEvent(down);
    expect(down.defaultPrevented).toBe(true);
  });
});

describe('undo and redo', () => {
  it('has nothing to undo at first, undo after a change and redo after an undo', () => {
    expect(button('Rückgängig (Strg+Z)')).toHaveProperty('disabled', true);
    expect(button('Wiederholen (Strg+Y)')).toHaveProperty('disabled', true);
    act(() => {
      editor.commands.insertContent('Hallo');
    });
    expect(button('Rückgängig (Strg+Z)')).toHaveProperty('disabled', false);
    expect(button('Wiederholen (Strg+Y)')).toHaveProperty('disabled', true);
    press('Rückgängig (Strg+Z)');
    expect(editor.getText()).toBe('');
    expect(button('Wiederholen (Strg+Y)')).toHaveProperty('disabled', false);
    press('Wiederholen (Strg+Y)');
    expect(editor.getText()).toBe('Hallo');
  });
});

describe('active states and actions', () => {
  it('shows the block type and the marks at the cursor as pressed', () => {
    show('<h2>Kopf</h2><p>a <strong><em>fett</em></strong></p>', 3);
    expect(button('Überschrift 2').getAttribute('aria-pressed')).toBe('true');
    expect(button('Überschrift 1').getAttribute('aria-pressed')).toBe('false');
    expect(button('Text').getAttribute('aria-pressed')).toBe('false');
    act(() => {
      editor.commands.setTextSelection(11);
    });
    expect(button('Text').getAttribute('aria-pressed')).toBe('true');
    expect(button('Fett (Strg+B)').getAttribute('aria-pressed')).toBe('true');
    expect(button('Kursiv (Strg+I)').getAttribute('aria-pressed')).toBe('true');
    expect(button('Unterstrichen (Strg+U)').getAttribute('aria-pressed')).toBe('false');
    expect(button('Fett (Strg+B)').classList.contains('active')).toBe(true);
    expect(button('Trennlinie').hasAttribute('aria-pressed')).toBe(false);
  });

  it('toggles headings, marks, lists and alignment', () => {
    show('<p>abc</p>', { from: 1, to: 4 });
    press('Überschrift 1');
    expect(editor.getHTML()).toBe('<h1>abc</h1><p></p>');
    press('Überschrift 1');
    expect(editor.getHTML()).toBe('<p>abc</p><p></p>');
    press('Fett (Strg+B)');
    press('Markieren');
    press('Durchgestrichen');
    expect(editor.getHTML()).toBe('<p><strong><s><mark>abc</mark></s></strong></p><p></p>');
    press('Code');
    expect(editor.getHTML()).toBe('<p><code>abc</code></p><p></p>');
    press('Zentriert');
    expect(editor.getHTML()).toBe('<p style="text-align: center;"><code>abc</code></p><p></p>');
    expect(button('Zentriert').getAttribute('aria-pressed')).toBe('true');
    press('Formatierung entfernen');
    expect(editor.getHTML()).toBe('<p>abc</p><p></p>');
    press('Aufzählung');
    expect(editor.getHTML()).toContain('<ul><li><p');
    press('Nummerierung');
    expect(editor.getHTML()).toContain('<ol><li><p');
    press('Checkliste (Strg+Shift+C)');
    expect(editor.getHTML()).toContain('<ul data-type="taskList">');
    expect(button('Checkliste (Strg+Shift+C)').getAttribute('aria-pressed')).toBe('true');
  });

  it('turns blocks into quotes and code and inserts a rule', () => {
    show('<p>x</p>', 2);
    press('Zitat');
    expect(editor.getHTML()).toBe('<blockquote><p>x</p></blockquote><p></p>');
    press('Zitat');
    press('Codeblock');
    expect(editor.getHTML()).toMatch(/^<pre><code>x<\/code><\/pre>/);
    show('<p>x</p>', 2);
    press('Trennlinie');
    expect(editor.getHTML()).toContain('<hr>');
  });
});

describe('task items', () => {
  const TASK = '<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>tun</p></li></ul><p>draußen</p>';

  it('shows the due and priority buttons only inside a task item', () => {
    show(TASK, 4);
    expect(screen.queryByRole('button', { name: 'Fälligkeit setzen' })).not.toBeNull();
    expect(screen.queryByRole('button', { name: 'Hohe Priorität' })).not.toBeNull();
    act(() => {
      editor.commands.setTextSelection(12);
    });
    expect(screen.queryByRole('button', { name: 'Fälligkeit setzen' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Hohe Priorität' })).toBeNull();
  });

  it('sets and removes the high priority and hands the due over to the pane', () => {
    show(TASK, 4);
    expect(button('Hohe Priorität').getAttribute('aria-pressed')).toBe('false');
    press('Hohe Priorität');
    expect(editor.getHTML()).toContain('data-priority="high"');
    expect(button('Hohe Priorität').getAttribute('aria-pressed')).toBe('true');
    press('Hohe Priorität');
    expect(editor.getHTML()).not.toContain('data-priority');
    press('Fälligkeit setzen');
    expect(hooks.taskDue).toHaveBeenCalledOnce();
    expect(button('Fälligkeit setzen').getAttribute('aria-pressed')).toBe('false');
    act(() => {
      editor.commands.updateAttributes('taskItem', { due: '2026-05-01' });
    });
    expect(button('Fälligkeit setzen').getAttribute('aria-pressed')).toBe('true');
  });
});

describe('table', () => {
  it('inserts a 3 by 3 table with a header row outside a table', () => {
    show('<p>x</p>', 2);
    press('Tabelle');
    const html = editor.getHTML();
    expect(html.match(/<tr>/g)).toHaveLength(3);
    expect(html.match(/<th/g)).toHaveLength(3);
    expect(html.match(/<td/g)).toHaveLength(6);
    expect(useMenuStore.getState().menu).toBeNull();
  });

  it('opens the table menu inside a table', () => {
    show('<table><tbody><tr><td><p>a</p></td><td><p>b</p></td></tr></tbody></table>', 4);
    expect(button('Tabelle').getAttribute('aria-pressed')).toBe('true');
    press('Tabelle');
    const menu = useMenuStore.getState().menu!;
    expect(menu.items.map((i) => (i.separator ? '|' : `${i.label}${i.danger ? '!' : ''}`))).toEqual([
      'Zeile darüber',
      'Zeile darunter',
      'Spalte links',
      'Spalte rechts',
      '|',
      'Kopfzeile ein/aus',
      'Zellen verbinden/teilen',
      '|',
      'Zeile löschen!',
      'Spalte löschen!',
      'Tabelle löschen!',
    ]);
    const item = (label: string) => menu.items.find((i) => !i.separator && i.label === label) as { onClick: () => void };
    act(() => item('Zeile darunter').onClick());
    expect(editor.getHTML().match(/<tr>/g)).toHaveLength(2);
    act(() => item('Kopfzeile ein/aus').onClick());
    expect(editor.getHTML()).toContain('<th');
    act(() => item('Tabelle löschen').onClick());
    expect(editor.getHTML()).not.toContain('<table');
  });
});

describe('link prompt', () => {
  const answer = async (value: string | null) => {
    const request = useDialogStore.getState().request;
    expect(request?.type).toBe('prompt');
    await act(async () => (request as { settle: (v: string | null) => void }).settle(value));
  };

  it('offers https:// outside a link; confirming it unchanged adds no link', async () => {
    show('<p>Hallo Welt</p>', { from: 7, to: 11 });
    press('Link (Strg+K im Editor)');
    const request = useDialogStore.getState().request!;
    expect(request.title).toBe('Link einfügen');
    expect(request.type === 'prompt' && request.options).toEqual({ label: 'Adresse', value: 'https://', ok: 'Übernehmen' });
    await answer('https://');
    expect(editor.getHTML()).toBe('<p>Hallo Welt</p>');
  });

  it('links the selection with the trimmed address, and not with a refused one', async () => {
    show('<p>Hallo Welt</p>', { from: 7, to: 11 });
    // Schemes that the store would remove are refused with a message.
    for (const refused of ['javascript:alert(1)', 'ftp://example.org/f', 'sms:+491234', 'callto:x', 'xmpp:a@b.de', 'data:text/html,x']) {
      useToastStore.setState({ toasts: [] });
      press('Link (Strg+K im Editor)');
      await answer(refused);
      expect(editor.getHTML()).toBe('<p>Hallo Welt</p>');
      expect(useToastStore.getState().toasts.map((t) => [t.kind, t.text])).toEqual([['error', LINK_REFUSED]]);
    }
    press('Link (Strg+K im Editor)');
    await answer('  https://example.org  ');
    expect(editor.getHTML()).toBe('<p>Hallo <a rel="noopener noreferrer" href="https://example.org">Welt</a></p>');
  });

  it('shows the address of the link at the cursor and changes or removes the whole link', async () => {
    show('<p>Hallo <a href="https://a.de">Welt</a>!</p>', 9);
    expect(button('Link (Strg+K im Editor)').getAttribute('aria-pressed')).toBe('true');
    press('Link (Strg+K im Editor)');
    const request = useDialogStore.getState().request!;
    expect(request.type === 'prompt' && request.options.value).toBe('https://a.de');
    await answer('note:n1');
    expect(editor.getHTML()).toBe('<p>Hallo <a rel="noopener noreferrer" href="note:n1">Welt</a>!</p>');
    expect(button('Link zu einer Notiz ([[)').getAttribute('aria-pressed')).toBe('true');
    press('Link (Strg+K im Editor)');
    await answer('');
    expect(editor.getHTML()).toBe('<p>Hallo Welt!</p>');
  });

  it('does nothing when cancelled', async () => {
    show('<p>Hallo <a href="https://a.de">Welt</a></p>', 9);
    press('Link (Strg+K im Editor)');
    await answer(null);
    expect(editor.getHTML()).toBe('<p>Hallo <a rel="noopener noreferrer" href="https://a.de">Welt</a></p>');
  });
});

describe('buttons that hand over to the pane', () => {
  it('calls the pane for attachments, note links, photos, sketches and voice memos', () => {
    press('Bild oder Datei anhängen');
    press('Link zu einer Notiz ([[)');
    press('Foto aufnehmen');
    press('Skizze oder Handschrift');
    press('Sprachnotiz aufnehmen');
    expect(hooks.attach).toHaveBeenCalledOnce();
    expect(hooks.noteLink).toHaveBeenCalledOnce();
    expect(hooks.photo).toHaveBeenCalledOnce();
    expect(hooks.sketch).toHaveBeenCalledOnce();
    expect(hooks.voiceMemo).toHaveBeenCalledOnce();
    expect(editor.getHTML()).toBe('<p></p>');
  });
});

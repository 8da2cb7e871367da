// Stored note HTML into the editor and back, for every node and mark of the
// document model.
import { Editor } from '@tiptap/core';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { toEditorInput, toStoredHtml } from '../note/noteHtml';
import { sanitizeNoteHtml } from '../note/sanitize';
import { editorExtensions, isAllowedLink, NOTE_PARSE_OPTIONS } from './extensions';

let editor: Editor;

beforeAll(async () => {
  vi.stubEnv('TZ', 'Europe/Berlin');
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(2026, 2, 1, 12, 0));
  editor = new Editor({ element: document.createElement('div'), extensions: editorExtensions('Schreib los') });
  // The link schemes are registered when the editor has been created.
  await new Promise<void>((resolve) => editor.on('create', () => resolve()));
});
afterAll(() => {
  editor.destroy();
  vi.useRealTimers();
  vi.unstubAllEnvs();
});

// What the editor writes for stored HTML, read as the editor pane reads it.
function written(html: string): string {
  editor.commands.setContent(toEditorInput(html), { emitUpdate: false, parseOptions: NOTE_PARSE_OPTIONS });
  return toStoredHtml(editor.getHTML());
}

// The stored form reads back to the same document and the same HTML. The
// page's sanitiser keeps exactly what the store keeps (the table shared
// with the store's tests checks that).
function expectRoundTrip(stored: string, expected: string) {
  const first = written(stored);
  expect(first).toBe(expected);
  expect(written(sanitizeNoteHtml(first))).toBe(first);
}

describe('nodes', () => {
  it('writes an empty document as one empty paragraph', () => {
    expect(written('')).toBe('<p></p>');
    expect(written('<p></p>')).toBe('<p></p>');
  });

  it('paragraph and heading with their alignment; deeper headings become paragraphs', () => {
    expectRoundTrip(
      '<p style="text-align: center">a</p><p style="text-align: justify">b</p><p style="text-align: start">c</p>',
      '<p style="text-align: center;">a</p><p style="text-align: justify;">b</p><p>c</p>',
    );
    expectRoundTrip(
      '<h1>1</h1><h2 style="text-align: right">2</h2><h3>3</h3><h4>4</h4><h6>6</h6>',
      '<h1>1</h1><h2 style="text-align: right;">2</h2><h3>3</h3><p>4</p><p>6</p>',
    );
  });

  it('blockquote, lists and list items', () => {
    expectRoundTrip('<blockquote><p>q</p></blockquote>', '<blockquote><p>q</p></blockquote><p></p>');
    expectRoundTrip(
      '<ul><li><p>a</p><ul><li><p>b</p></li></ul></li><li>c</li></ul>',
      '<ul><li><p>a</p><ul><li><p>b</p></li></ul></li><li><p>c</p></li></ul><p></p>',
    );
    expectRoundTrip(
      '<ol><li><p>a</p></li></ol><ol start="1" type="1"><li><p>b</p></li></ol><ol start="3" type="a"><li><p>c</p></li></ol>',
      '<ol><li><p>a</p></li></ol><ol><li><p>b</p></li></ol><ol start="3" type="a"><li><p>c</p></li></ol><p></p>',
    );
  });

  it('code block keeps its white space and its language', () => {
    expectRoundTrip(
      '<pre><code class="language-ts">let  x =\n    1;</code></pre><pre><code>plain</code></pre><p>t</p>',
      '<pre><code class="language-ts">let  x =\n    1;</code></pre><pre><code>plain</code></pre><p>t</p>',
    );
  });

  it('horizontal rule and hard break', () => {
    expectRoundTrip('<p>a<br>b</p><hr><p>c</p>', '<p>a<br>b</p><hr><p>c</p>');
  });

  it('image as a block with its attributes and attachment id; data addresses are accepted', () => {
    expectRoundTrip(
      '<img src="att:i1" alt="Bild" title="T" width="120" height="80" data-attachment-id="i1"><p>x</p>',
      '<img src="att:i1" alt="Bild" title="T" width="120" height="80" data-attachment-id="i1"><p>x</p>',
    );
    expectRoundTrip('<p>a<img src="data:image/png;base64,AAAA">b</p>', '<p>a</p><img src="data:image/png;base64,AAAA"><p>b</p>');
  });

  it('task list and task items with checked, due and priority', () => {
    const stored =
      '<ul data-type="taskList">' +
      '<li data-checked="true" data-due="2026-03-01" data-priority="high" data-type="taskItem"><label><input type="checkbox" checked="checked"><span></span></label><div><p>a</p></div></li>' +
      '<li data-checked="false" data-due="2026-03-02T09:30" data-type="taskItem"><label><input type="checkbox"><span></span></label><div><p>b</p></div></li>' +
      '</ul><p></p>';
    expectRoundTrip(
      stored,
      '<ul data-type="taskList">' +
        '<li data-checked="true" data-due="2026-03-01" data-due-label="📅 Heute" data-due-state="today" data-priority="high" data-type="taskItem"><label><input type="checkbox" checked="checked"><span></span></label><div><p>a</p></div></li>' +
        '<li data-checked="false" data-due="2026-03-02T09:30" data-due-label="📅 Morgen 09:30" data-due-state="tomorrow" data-type="taskItem"><label><input type="checkbox"><span></span></label><div><p>b</p></div></li>' +
        '</ul><p></p>',
    );
  });

  it('reads task items leniently and writes them in full', () => {
    const out = written(
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="" data-due="2026-3-1" data-priority="HIGH">a</li><li data-type="taskItem">b</li></ul>',
    );
    expect(out).toBe(
      '<ul data-type="taskList">' +
        '<li data-checked="true" data-type="taskItem"><label><input type="checkbox" checked="checked"><span></span></label><div><p>a</p></div></li>' +
        '<li data-checked="false" data-type="taskItem"><label><input type="checkbox"><span></span></label><div><p>b</p></div></li>' +
        '</ul><p></p>',
    );
  });

  it('nests task lists inside task items and takes precedence over plain lists', () => {
    expectRoundTrip(
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><div><p>A</p><ul data-type="taskList"><li data-type="taskItem" data-checked="true"><div><p>B</p></div></li></ul><p>more</p></div></li></ul>',
      '<ul data-type="taskList"><li data-checked="false" data-type="taskItem"><label><input type="checkbox"><span></span></label><div><p>A</p>' +
        '<ul data-type="taskList"><li data-checked="true" data-type="taskItem"><label><input type="checkbox" checked="checked"><span></span></label><div><p>B</p></div></li></ul>' +
        '<p>more</p></div></li></ul><p></p>',
    );
  });

  it('audio with its attachment id, controls and preload', () => {
    expectRoundTrip(
      '<audio src="att:s1" data-attachment-id="s1" controls="true"></audio><p>x</p>',
      '<audio src="att:s1" data-attachment-id="s1" controls="true" preload="metadata"></audio><p>x</p>',
    );
  });

  it('table with column widths, spans and cell alignment', () => {
    expectRoundTrip(
      '<table style="min-width: 150px"><colgroup><col style="width: 100px"><col style="min-width: 25px"><col style="min-width: 25px"></colgroup><tbody>' +
        '<tr><th colwidth="100" style="text-align: center"><p>h1</p></th><th colspan="2"><p>h2</p></th></tr>' +
        '<tr><td colwidth="100" rowspan="1"><p>a</p></td><td align="right"><p>b</p></td><td style="text-align: justify"><p>c</p></td></tr>' +
        '</tbody></table><p></p>',
      '<table style="min-width: 150px;"><colgroup><col style="width: 100px;"><col style="min-width: 25px;"><col style="min-width: 25px;"></colgroup><tbody>' +
        '<tr><th colwidth="100" style="text-align: center;"><p>h1</p></th><th colspan="2"><p>h2</p></th></tr>' +
        '<tr><td colwidth="100"><p>a</p></td><td style="text-align: right;"><p>b</p></td><td><p>c</p></td></tr>' +
        '</tbody></table><p></p>',
    );
  });

  it('gives a table a fixed width when every column has one, and reads widths of col elements', () => {
    expectRoundTrip(
      '<table><colgroup><col width="80"><col width="120"></colgroup><tbody><tr><td>a</td><td>b</td></tr></tbody></table>',
      '<table style="width: 200px;"><colgroup><col style="width: 80px;"><col style="width: 120px;"></colgroup><tbody>' +
        '<tr><td colwidth="80"><p>a</p></td><td colwidth="120"><p>b</p></td></tr></tbody></table><p></p>',
    );
    expectRoundTrip(
      '<table><tbody><tr><td colwidth="60,40" colspan="2">a</td></tr></tbody></table>',
      '<table style="width: 100px;"><colgroup><col style="width: 60px;"><col style="width: 40px;"></colgroup><tbody>' +
        '<tr><td colspan="2" colwidth="60,40"><p>a</p></td></tr></tbody></table><p></p>',
    );
  });

  it('keeps only what the model knows', () => {
    expect(written('<div><span>x</span><section>y</section></div><font color="red">z</font>')).toBe('<p>x</p><p>y</p><p>z</p>');
    expect(written('<p id="a" class="c" data-x="1" onclick="f()">t</p>')).toBe('<p>t</p>');
  });
});

describe('what the store keeps survives the editor', () => {
  it('keeps runs of blanks, leading and trailing blanks as written', () => {
    expectRoundTrip(
      '<p>a   b</p><p>  vorne</p><p>hinten  </p><p> </p><ul><li><p>  x  y</p></li></ul><p>a<br>  b</p>',
      '<p>a   b</p><p>  vorne</p><p>hinten  </p><p> </p><ul><li><p>  x  y</p></li></ul><p>a<br>  b</p>',
    );
  });

  it('reads white space with line breaks from HTML written elsewhere as a browser shows it', () => {
    expect(written('<div>\n  <p>\n    Hallo\n    Welt  <b>fett</b>\n  </p>\n</div>\n<ul>\n  <li>a</li>\n  <li>b <i>c</i>\n  </li>\n</ul>')).toBe(
      '<p>Hallo Welt  <strong>fett</strong></p><ul><li><p>a</p></li><li><p>b <em>c</em></p></li></ul><p></p>',
    );
    expectRoundTrip('<pre><code>  a\n\n    b  </code></pre><p></p>', '<pre><code>  a\n\n    b  </code></pre><p></p>');
  });

  it('subscript and superscript', () => {
    expectRoundTrip('<p>H<sub>2</sub>O x<sup>2</sup></p>', '<p>H<sub>2</sub>O x<sup>2</sup></p>');
    expect(written('<p><span style="vertical-align: sub">u</span><span style="vertical-align: super">o</span></p>')).toBe(
      '<p><sub>u</sub><sup>o</sup></p>',
    );
  });

  it('an image width set by style', () => {
    expectRoundTrip(
      '<img src="att:i1" data-attachment-id="i1" style="width: 240px;"><p></p>',
      '<img src="att:i1" data-attachment-id="i1" style="width: 240px;"><p></p>',
    );
  });

  it('a link around an image, unless its address is not allowed', () => {
    expectRoundTrip(
      '<a href="https://example.org/" rel="noopener noreferrer"><img src="att:i1" data-attachment-id="i1"></a><p>x</p>',
      '<a href="https://example.org/" rel="noopener noreferrer"><img src="att:i1" data-attachment-id="i1"></a><p>x</p>',
    );
    expect(written('<a href="javascript:alert(1)"><img src="att:i1"></a><p>x</p>')).toBe('<img src="att:i1"><p>x</p>');
  });

  it('labels the task check boxes in German', () => {
    editor.commands.setContent(
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>Milch kaufen</p></li><li data-type="taskItem" data-checked="true"><p></p></li></ul>',
    );
    const labels = Array.from(editor.view.dom.querySelectorAll('input[type="checkbox"]')).map((el) => el.getAttribute('aria-label'));
    expect(labels).toEqual(['Aufgabe erledigt: Milch kaufen', 'Aufgabe erledigt: leere Aufgabe']);
    expect(editor.view.dom.textContent).not.toContain('Task item');
  });
});

describe('marks', () => {
  it('bold from strong, b and heavy font weights, but not from a normal b', () => {
    expectRoundTrip('<p><strong>a</strong></p>', '<p><strong>a</strong></p>');
    expect(written('<p><b>a</b><span style="font-weight: 600">b</span><span style="font-weight: bolder">c</span></p>')).toBe(
      '<p><strong>abc</strong></p>',
    );
    expect(written('<p><b style="font-weight: normal">a</b><span style="font-weight: 400">b</span></p>')).toBe('<p>ab</p>');
  });

  it('italic, underline and strike from their tags and styles', () => {
    expectRoundTrip('<p><em>a</em><u>b</u><s>c</s></p>', '<p><em>a</em><u>b</u><s>c</s></p>');
    expect(written('<p><i>a</i><span style="font-style: italic">b</span><i style="font-style: normal">c</i></p>')).toBe(
      '<p><em>ab</em>c</p>',
    );
    expect(written('<p><span style="text-decoration: underline">a</span></p>')).toBe('<p><u>a</u></p>');
    expect(written('<p><del>a</del><strike>b</strike><span style="text-decoration: line-through">c</span></p>')).toBe(
      '<p><s>abc</s></p>',
    );
  });

  it('inline code excludes every other mark', () => {
    expectRoundTrip('<p><code>x</code></p>', '<p><code>x</code></p>');
    expect(written('<p><strong><code>x</code></strong></p>')).toBe('<p><code>x</code></p>');
  });

  it('highlight has one colour', () => {
    expectRoundTrip('<p><mark>m</mark></p>', '<p><mark>m</mark></p>');
    expect(written('<p><mark data-color="#f00" style="background-color: #f00">m</mark></p>')).toBe('<p><mark>m</mark></p>');
  });

  it('link with rel, its address and attachment attributes, never a target', () => {
    expectRoundTrip(
      '<p><a href="https://x.de" target="_blank" rel="noopener noreferrer">w</a> <a href="note:n1">N</a> <a href="att:f1" data-attachment-id="f1" data-type="attachment">📎 f.pdf</a></p>',
      '<p><a rel="noopener noreferrer" href="https://x.de">w</a> <a rel="noopener noreferrer" href="note:n1">N</a> <a rel="noopener noreferrer" href="att:f1" data-attachment-id="f1" data-type="attachment">📎 f.pdf</a></p>',
    );
  });

  it('reads links whose address is not allowed as plain text', () => {
    expect(written('<p><a href="javascript:alert(1)">a</a> <a href="vbscript:x">b</a> <a href="">c</a> <a>d</a></p>')).toBe('<p>a b c d</p>');
    expectRoundTrip(
      '<p><a href="mailto:a@b.de">m</a><a href="tel:+49">t</a><a href="/rel">r</a></p>',
      '<p><a rel="noopener noreferrer" href="mailto:a@b.de">m</a><a rel="noopener noreferrer" href="tel:+49">t</a><a rel="noopener noreferrer" href="/rel">r</a></p>',
    );
    // Schemes that the store would remove are not links in the editor either.
    expect(written('<p><a href="ftp://x">f</a> <a href="sms:1">s</a> <a href="data:text/html,x">d</a></p>')).toBe('<p>f s d</p>');
  });

  it('writes a link whose address is not allowed with an empty address', () => {
    editor.commands.setContent({
      type: 'doc',
      content: [{ type: 'paragraph', content: [{ type: 'text', text: 'x', marks: [{ type: 'link', attrs: { href: 'javascript:alert(1)' } }] }] }],
    });
    expect(editor.getHTML()).toBe('<p><a rel="noopener noreferrer" href="">x</a></p>');
  });
});

describe('link rules', () => {
  it('allows att:, note:, the web schemes, mailto, tel and relative addresses: what the store keeps', () => {
    for (const url of ['att:x', 'note:y', 'https://a.de', 'HTTP://a', 'mailto:a@b', 'tel:1', '/x', 'x.html', '#a', '?q=1', '1a:b', 'a/b:c', '']) {
      expect(isAllowedLink(url)).toBe(true);
    }
    for (const url of [
      'javascript:alert(1)',
      'java script:x',
      ' java\tscript:x',
      'data:text/html,x',
      'file:///x',
      'vbscript:x',
      'ftp://a',
      'ftps://a',
      'callto:1',
      'sms:1',
      'cid:1',
      'xmpp:a@b',
      'a1:x',
      'blob:https://x/1',
    ]) {
      expect(isAllowedLink(url)).toBe(false);
    }
  });

  it('turns typed addresses into links when a blank follows', () => {
    editor.commands.setContent('<p></p>');
    editor.commands.focus('end');
    for (const word of ['https://example.org', 'note:abc', 'att:f1', 'mailto:a@b.de', 'javascript:x']) {
      editor.commands.insertContent(word);
      editor.commands.insertContent(' ');
    }
    expect(editor.getHTML()).toBe(
      '<p><a rel="noopener noreferrer" href="https://example.org">https://example.org</a> ' +
        '<a rel="noopener noreferrer" href="note:abc">note:abc</a> ' +
        '<a rel="noopener noreferrer" href="att:f1">att:f1</a> ' +
        '<a rel="noopener noreferrer" href="mailto:a@b.de">mailto:a@b.de</a> javascript:x </p>',
    );
  });

  it('makes selected text a link when an address is pasted over it', () => {
    editor.commands.setContent('<p>Hallo Welt</p>');
    editor.commands.setTextSelection({ from: 7, to: 11 });
    editor.view.pasteText('https://example.org/x', new Event('paste') as ClipboardEvent);
    expect(editor.getHTML()).toBe('<p>Hallo <a rel="noopener noreferrer" href="https://example.org/x">Welt</a></p>');
  });

  it('pastes a link with a refused address as plain text', () => {
    editor.commands.setContent('<p></p>');
    editor.commands.focus('end');
    editor.view.pasteHTML('<a href="javascript:alert(1)">böse</a> <a href="note:n2">gut</a>', new Event('paste') as ClipboardEvent);
    expect(editor.getHTML()).toBe('<p>böse <a rel="noopener noreferrer" href="note:n2">gut</a></p>');
  });

  it('extends a link when typing at its end and does not carry it into a split block', () => {
    editor.commands.setContent('<p><a href="note:n1">Ziel</a></p>');
    editor.commands.setTextSelection(5);
    editor.commands.insertContent('e');
    editor.commands.splitBlock();
    editor.commands.insertContent('neu');
    expect(editor.getHTML()).toBe('<p><a rel="noopener noreferrer" href="note:n1">Ziele</a></p><p>neu</p>');
  });
});

describe('editing', () => {
  it('splits a task item into an unchecked item without due or priority', () => {
    editor.commands.setContent(
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="true" data-due="2026-03-05" data-priority="high"><p>eins</p></li></ul>',
    );
    editor.commands.setTextSelection(7);
    editor.commands.splitListItem('taskItem');
    editor.commands.insertContent('zwei');
    const html = editor.getHTML();
    expect(html).toContain('<li data-checked="true" data-due="2026-03-05"');
    expect(html).toContain('<li data-checked="false" data-type="taskItem"><label><input type="checkbox"><span></span></label><div><p>zwei</p></div></li>');
  });

  it('nests a task item into the one before it and lifts it out again', () => {
    editor.commands.setContent(
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>a</p></li><li data-type="taskItem" data-checked="false"><p>b</p></li></ul>',
    );
    editor.commands.setTextSelection(9);
    expect(editor.commands.sinkListItem('taskItem')).toBe(true);
    expect(editor.getHTML().match(/data-type="taskList"/g)).toHaveLength(2);
    expect(editor.commands.liftListItem('taskItem')).toBe(true);
    expect(editor.getHTML().match(/data-type="taskList"/g)).toHaveLength(1);
  });

  it('shows the placeholder on the empty first paragraph only in the editor', () => {
    editor.commands.setContent('');
    const first = editor.view.dom.querySelector('p');
    expect(first?.classList.contains('is-editor-empty')).toBe(true);
    expect(first?.getAttribute('data-placeholder')).toBe('Schreib los');
    expect(editor.getHTML()).toBe('<p></p>');
  });

  it('keeps a bounded undo history of 100 steps', () => {
    const undoRedo = editor.extensionManager.extensions.find((e) => e.name === 'undoRedo');
    expect(undoRedo?.options).toMatchObject({ depth: 100, newGroupDelay: 500 });
    editor.commands.setContent('<p></p>');
    const view = editor.view;
    for (let i = 0; i < 300; i++) {
      // Steps far apart in time never join.
      vi.setSystemTime(new Date(2026, 2, 1, 12, 0, i));
      view.dispatch(view.state.tr.insertText('x'));
    }
    let undone = 0;
    while (editor.commands.undo()) undone++;
    // The oldest steps are dropped in batches once the depth is exceeded.
    expect(undone).toBeGreaterThanOrEqual(100);
    expect(undone).toBeLessThanOrEqual(120);
  });

  it('joins changes less than 500 ms apart into one undo step', () => {
    editor.commands.setContent('<p></p>');
    const view = editor.view;
    vi.setSystemTime(new Date(2026, 2, 1, 13, 0, 0, 0));
    view.dispatch(view.state.tr.insertText('a'));
    vi.setSystemTime(new Date(2026, 2, 1, 13, 0, 0, 400));
    view.dispatch(view.state.tr.insertText('b'));
    vi.setSystemTime(new Date(2026, 2, 1, 13, 0, 1, 400));
    view.dispatch(view.state.tr.insertText('c'));
    editor.commands.undo();
    expect(editor.getText()).toBe('ab');
    editor.commands.undo();
    expect(editor.getText()).toBe('');
  });

  it('adds a trailing paragraph after a final block that is not a paragraph', () => {
    expect(written('<p>a</p>')).toBe('<p>a</p>');
    expect(written('<blockquote><p>q</p></blockquote>')).toBe('<blockquote><p>q</p></blockquote><p></p>');
    expect(written('<hr>')).toBe('<hr><p></p>');
    expect(written('<ul><li><p>x</p></li></ul>')).toBe('<ul><li><p>x</p></li></ul><p></p>');
  });
});

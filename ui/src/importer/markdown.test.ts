import { describe, expect, it } from 'vitest';
import {
  markdownInline,
  markdownTitle,
  markdownToNoteHtml,
  noteHtmlToMarkdown,
  textToNoteHtml,
} from './markdown';

describe('markdownInline', () => {
  const cases: [string, string][] = [
    ['schlicht', 'schlicht'],
    ['a < b & "c" \'d\'', 'a &lt; b &amp; &quot;c&quot; &#39;d&#39;'],
    ['`x*y*` und `z`', '<code>x*y*</code> und <code>z</code>'],
    ['Projekt\\_2024 \\*wichtig\\* \\[x\\] \\<b\\> \\\\ \\&amp;', 'Projekt_2024 *wichtig* [x] &lt;b&gt; \\ &amp;amp;'],
    ['`a\\_b` C:\\Temp', '<code>a\\_b</code> C:\\Temp'],
    ['**a\\*b** \\`c\\`', '<strong>a*b</strong> `c`'],
    ['\uE000 \uE0010\uE001 \\*', '\uE000 \uE0010\uE001 *'],
    ['``', '``'],
    ['**fett** und **auch**', '<strong>fett</strong> und <strong>auch</strong>'],
    ['**a**b**', '<strong>a</strong>b**'],
    ['****', '****'],
    ['*schräg* *auch*', '<em>schräg</em> <em>auch</em>'],
    ['x*y*', 'x<em>y</em>'],
    ['***beides***', '<strong><em>beides</strong></em>'], // the note's sanitiser mends the nesting
    ['[Seite](https://example.org/a?b=1&c=2)', '<a href="https://example.org/a?b=1&amp;c=2">Seite</a>'],
    ['[a [b](http://x.de)', '<a href="http://x.de">a [b</a>'],
    ['[Datei](file:///etc/passwd)', '[Datei](file:///etc/passwd)'],
    ['[leer](https://)', '[leer](https://)'],
    ['[mit Blank](https://a b)', '[mit Blank](https://a b)'],
    ['[](https://x.de)', '[](https://x.de)'],
    ['[x](javascript:alert(1))', '[x](javascript:alert(1))'],
    ['[a](http://a.de) [b](https://b.de)', '<a href="http://a.de">a</a> <a href="https://b.de">b</a>'],
    ['[a]](http://x.de)', '[a]](http://x.de)'],
    ['[x](http://a.de?q="1")', '<a href="http://a.de?q=&quot;1&quot;">x</a>'],
  ];
  it.each(cases)('%j', (text, html) => {
    expect(markdownInline(text)).toBe(html);
  });

  it('stays linear on long runs of marks', () => {
    const n = 200_000;
    const started = performance.now();
    for (const line of ['['.repeat(n), '['.repeat(n) + '](http://' + 'a'.repeat(n), '*'.repeat(n) + 'x', '`'.repeat(n), '**a'.repeat(n)]) {
      markdownInline(line);
    }
    expect(performance.now() - started).toBeLessThan(10_000);
  }, 30_000);
});

describe('markdownToNoteHtml', () => {
  const cases: [string, string, string][] = [
    ['paragraph per line', 'eins\nzwei', '<p>eins</p><p>zwei</p>'],
    ['headings 1 to 6, not 7', '# a\n###### f\n####### g\n#kein', '<h1>a</h1><h6>f</h6><p>####### g</p><p>#kein</p>'],
    ['ticked and open task items', '- [x] Milch\n* [ ] Brot\n- [X] Eier',
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>Milch</p></li><li data-type="taskItem" data-checked="false"><p>Brot</p></li><li data-type="taskItem" data-checked="true"><p>Eier</p></li></ul>'],
    ['"- [ ]" alone is a bullet of the brackets', '- [ ]', '<ul><li><p>[ ]</p></li></ul>'],
    ['numbers are dropped', '1. eins\n7. sieben', '<ol><li><p>eins</p></li><li><p>sieben</p></li></ol>'],
    ['list kinds change', '- a\n1. b\n- [ ] c\n- d',
      '<ul><li><p>a</p></li></ul><ol><li><p>b</p></li></ol><ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>c</p></li></ul><ul><li><p>d</p></li></ul>'],
    ['a blank line ends a list', '- a\n\n- b', '<ul><li><p>a</p></li></ul><ul><li><p>b</p></li></ul>'],
    ['quotes, rules', '> zitat\n> zwei\n---\n***\n>kein', '<blockquote><p>zitat</p></blockquote><blockquote><p>zwei</p></blockquote><hr><hr><p>&gt;kein</p>'],
    ['fenced code is escaped, not converted', 'vor\n```js\n# <b>x</b>\n  - y\n```\nnach',
      '<p>vor</p><pre><code># &lt;b&gt;x&lt;/b&gt;\n  - y\n</code></pre><p>nach</p>'],
    ['an unclosed fence is closed', '- a\n  ```\ncode', '<ul><li><p>a</p></li></ul><pre><code>code\n</code></pre>'],
    ['carriage returns before line feeds go', 'a\r\n- b\r\n', '<p>a</p><ul><li><p>b</p></li></ul>'],
    ['inline marks in every kind of line', '## **a**\n- *b*\n> `c`', '<h2><strong>a</strong></h2><ul><li><p><em>b</em></p></li></ul><blockquote><p><code>c</code></p></blockquote>'],
    ['the result is sanitised', '[x](https://a.de)', '<p><a href="https://a.de" rel="noopener noreferrer">x</a></p>'],
    ['escapes are text', '\\# kein Titel\n\\- kein Punkt', '<p># kein Titel</p><p>- kein Punkt</p>'],
    ['a table with its delimiter row', '| a | b |\n| --- | :-: |\n| 1 | 2 \\| 3 |\n| *x* |\n\nnach',
      '<table><tbody><tr><th><p>a</p></th><th><p>b</p></th></tr><tr><td><p>1</p></td><td><p>2 | 3</p></td></tr><tr><td><p><em>x</em></p></td><td><p></p></td></tr></tbody></table><p>nach</p>'],
    ['a table after a list, without outer pipes', '- a\nx | y\n--- | ---\nz | w',
      '<ul><li><p>a</p></li></ul><table><tbody><tr><th><p>x</p></th><th><p>y</p></th></tr><tr><td><p>z</p></td><td><p>w</p></td></tr></tbody></table>'],
    ['pipes without a delimiter row are text', 'a | b\n| x |', '<p>a | b</p><p>| x |</p>'],
    ['empty', '', ''],
  ]; // prettier-ignore
  it.each(cases)('%s', (_what, md, html) => {
    expect(markdownToNoteHtml(md)).toBe(html);
  });

  it('takes a huge body in one pass', () => {
    // Bigger bodies are converted in the browser test; here the sanitiser
    // runs on the test DOM, which is slow.
    const text = '- [x] Zeile mit **fett** und [Link](https://example.org)\n'.repeat(3_000);
    const html = markdownToNoteHtml(text);
    expect(html.match(/data-checked="true"/g)).toHaveLength(3_000);
  }, 60_000);
});

describe('markdownTitle', () => {
  const cases: [string, { title: string; body: string } | null][] = [
    ['# Einkauf\nMilch', { title: 'Einkauf', body: 'Milch' }],
    ['\n# Einkauf\n- Milch\n', { title: 'Einkauf', body: '- Milch\n' }],
    ['  #   Titel mit Blanks   \n', { title: 'Titel mit Blanks', body: '' }],
    ['\r\n# Einkauf\r\nMilch', null], // the line ends in a carriage return
    ['## Zwei\nx', null],
    ['#Kein\nx', null],
    ['# Ohne Zeilenende', null],
    ['# Projekt\\_2024 \\*wichtig\\* C:\\Temp\n', { title: 'Projekt_2024 *wichtig* C:\\Temp', body: '' }],
    ['Text\n# Später\n', null],
    ['#\n\nTitel\nRest', { title: 'Titel', body: 'Rest' }], // white space may hold line feeds
    ['# \t\nRest\n', { title: 'Rest', body: '' }],
    ['', null],
  ];
  it.each(cases)('%j', (text, expected) => {
    expect(markdownTitle(text)).toEqual(expected);
  });

  it('agrees with the pattern it stands for', () => {
    const pattern = /^\s*#\s+([^\r\n]+)\n/;
    const pieces = ['#', ' ', '\n', '\r', 'a', '\t', '##'];
    // Every text of up to five pieces.
    const texts = [''];
    for (let len = 0; len < 5; len++) {
      for (const t of texts.slice()) for (const p of pieces) texts.push(t + p);
    }
    for (const text of texts) {
      const m = pattern.exec(text);
      const expected = m ? { title: m[1].trim(), body: text.slice(m[0].length) } : null; // no escapes among the pieces
      expect(markdownTitle(text), JSON.stringify(text)).toEqual(expected);
    }
  });

  it('stays linear on a long blank run', () => {
    const started = performance.now();
    markdownTitle('#' + ' '.repeat(1_000_000) + 'x');
    markdownTitle('#' + ' \r'.repeat(500_000) + 'x');
    expect(performance.now() - started).toBeLessThan(10_000);
  }, 30_000);
});

describe('textToNoteHtml', () => {
  const cases: [string, string][] = [
    ['a\n\nb\nc', '<p>a</p><p>b<br>c</p>'],
    ['a\n\n\n\nb', '<p>a</p><p>b</p>'],
    ['a\r\n\r\nb\r\nc', '<p>a</p><p>b<br>c</p>'],
    ['<script>&', '<p>&lt;script&gt;&amp;</p>'],
    ['', '<p></p>'],
    ['\n\nx', '<p></p><p>x</p>'],
  ];
  it.each(cases)('%j', (text, html) => {
    expect(textToNoteHtml(text)).toBe(html);
  });
});

describe('noteHtmlToMarkdown', () => {
  const cases: [string, string, string][] = [
    ['paragraphs and marks', '<p>a <strong>b</strong> <em>c</em> <b>d</b> <i>e</i> <code>f</code></p><p>g<br>h</p>', 'a **b** *c* **d** *e* `f`\n\ng\nh'],
    ['headings', '<h1>A</h1><h3> C </h3><p>x</p>', '# A\n\n### C\n\nx'],
    ['links and images', '<p><a href="https://a.de">Seite</a> <a>ohne</a> <img src="att:i1" alt="Bild"><img></p>', '[Seite](https://a.de) [ohne]() ![Bild](att:i1)![]()'],
    ['code block', '<pre><code>a *b*\n  c</code></pre>', '```\na *b*\n  c\n```'],
    ['quotation', '<blockquote><p>eins</p><p>zwei</p></blockquote>', '> eins\n> \n> zwei'],
    ['rule', '<p>a</p><hr><p>b</p>', 'a\n\n---\n\nb'],
    ['lists', '<ul><li><p>a</p></li><li><p>b</p></li></ul><ol><li><p>x</p></li><li><p>y</p></li></ol>', '- a\n- b\n\n1. x\n2. y'],
    ['nested list is indented two blanks per level', '<ul><li><p>a</p><ul><li><p>b</p><ol><li><p>c</p></li></ol></li></ul></li></ul>', '- a\n  - b\n    1. c'],
    ['task items, the editor\'s markup included', '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><label><input type="checkbox" checked><span></span></label><div><p>Milch</p></div></li><li data-type="taskItem" data-checked="false"><p>Brot</p></li><li data-type="taskItem"><p>?</p></li></ul>', '- [x] Milch\n- [ ] Brot\n- [ ] ?'],
    ['table with separator after the first row', '<table><tbody><tr><th><p>A</p></th><th>B</th><th>C</th></tr><tr><td>1</td><td> 2 </td><td>3</td></tr></tbody></table>', '| A | B | C |\n| --- | --- | --- |\n| 1 | 2 | 3 |'],
    ['text is escaped; comments go', '<p>*stern* <!-- weg -->&lt;b&gt; a_b [c] \\ | ~ &amp;amp; &amp; x</p>', '\\*stern\\* \\<b\\> a\\_b \\[c\\] \\\\ \\| \\~ \\&amp; & x'],
    ['table cells escape their pipes and keep one line', '<table><tr><th>a|b</th></tr><tr><td><p>x</p><p>y</p></td></tr></table>', '| a\\|b |\n| --- |\n| xy |'],
    ['other elements give their content', '<div><span>a</span><mark>b</mark><u>c</u></div>', 'abc'],
    ['empty', '', ''],
  ]; // prettier-ignore
  it.each(cases)('%s', (_what, html, body) => {
    expect(noteHtmlToMarkdown(html, 'Titel')).toBe('# Titel\n\n' + body + '\n');
  });

  it('comes back through the importer with its title and table', () => {
    const title = 'Projekt_2024 *wichtig* [1] <a> & b \\ c | d ~e~ `f` &amp;';
    const html =
      '<p>Text_mit *Sternen*</p><table><tbody><tr><th><p>Kopf</p></th><th><p>a|b</p></th></tr><tr><td><p><strong>fett</strong></p></td><td><p>x_y</p></td></tr></tbody></table>';
    const md = noteHtmlToMarkdown(html, title);
    const back = markdownTitle(md);
    expect(back?.title).toBe(title);
    expect(markdownToNoteHtml(back?.body ?? '')).toBe(
      '<p>Text_mit *Sternen*</p><table><tbody><tr><th><p>Kopf</p></th><th><p>a|b</p></th></tr><tr><td><p>fett</p></td><td><p>x_y</p></td></tr></tbody></table>',
    );
  });

  it('keeps the white space of a title through the importer, as the program writes it', () => {
    const titles = [
      'a  b', 'a\tb', 'a\nb', 'a\r\nb\rc', 'zwei\n\nZeilen\t\tund   Leerzeichen', 'a\u00a0\u00a0b\u2003c',
      '&#9; ist kein Tab, &amp; kein Zeichen', 'C# und x #', '#', '1. kein\n- Listenpunkt', ' a', 'b\t', '\n c \n',
    ]; // prettier-ignore
    for (const title of titles) {
      const md = noteHtmlToMarkdown('<p>x</p>', title);
      expect(markdownTitle(md)?.title, JSON.stringify(md)).toBe(title);
    }
    // The program's own form of the same titles.
    expect(noteHtmlToMarkdown('', 'a  b\tc\nd')).toBe('# a  b&#9;c&#10;d\n\n\n');
    expect(noteHtmlToMarkdown('', ' x #')).toBe('# &#32;x \\#\n\n\n');
  });

  it('handles deep nesting, bounded before parsing', () => {
    const deep = '<blockquote>'.repeat(5000) + 'tief';
    const quoted = noteHtmlToMarkdown(deep, 'T');
    expect(quoted).toMatch(/^# T\n\n(> )+tief\n$/);
    expect(quoted.split('> ').length - 1).toBe(512);
    const lists = '<ul><li><p>a</p>'.repeat(250);
    const md = noteHtmlToMarkdown(lists, 'T');
    expect(md.endsWith('\n' + ' '.repeat(2 * 249) + '- a\n')).toBe(true);
    expect(md.split('\n')).toHaveLength(2 + 250 + 1);
  }, 30_000);
});

import { describe, expect, it, vi } from 'vitest';
import {
  escapeHtml,
  firstImageId,
  htmlToText,
  IMAGE_PENDING_ALT,
  linkedAttachment,
  snippetOf,
  taskCounts,
  toDisplayHtml,
  toStoredHtml,
} from './noteHtml';

const urls = {
  image: async (id: string) => `/att/${id}`,
  audio: async (id: string) => `blob:audio-${id}`,
};

describe('toDisplayHtml', () => {
  it('returns HTML without attachment ids unchanged, character for character', async () => {
    const image = vi.fn(urls.image);
    const html = '<p>a  &amp; b<br>c</p><img src="att:x"><P>d</P>';
    expect(await toDisplayHtml(html, { image })).toBe(html);
    expect(image).not.toHaveBeenCalled();
  });

  it('points attachment images and audio at their content', async () => {
    const html =
      '<p>x</p><img src="att:a1" data-attachment-id="a1" alt="Bild"><audio src="att:s1" data-attachment-id="s1" controls="true"></audio><img src="https://example.org/x.png">';
    expect(await toDisplayHtml(html, urls)).toBe(
      '<p>x</p><img src="/att/a1" data-attachment-id="a1" alt="Bild"><audio src="blob:audio-s1" data-attachment-id="s1" controls="true"></audio><img src="https://example.org/x.png">',
    );
  });

  it('resolves audio through the image address when no audio address is given', async () => {
    const html = '<audio src="att:s1" data-attachment-id="s1"></audio>';
    expect(await toDisplayHtml(html, { image: urls.image })).toBe('<audio src="/att/s1" data-attachment-id="s1"></audio>');
  });

  it('keeps the stored address and sets the waiting text when an address cannot be had', async () => {
    const image = async (id: string) => {
      if (id === 'bad') throw new Error('nicht da');
      return `/att/${id}`;
    };
    const html = '<img src="att:bad" data-attachment-id="bad"><img src="att:ok" data-attachment-id="ok">';
    expect(await toDisplayHtml(html, { image })).toBe(
      `<img src="att:bad" data-attachment-id="bad" alt="${IMAGE_PENDING_ALT}"><img src="/att/ok" data-attachment-id="ok">`,
    );
  });

  it('leaves links to attachment files alone', async () => {
    const html = '<p><a href="att:f1" data-attachment-id="f1" data-type="attachment">📎 a.pdf</a></p>';
    expect(await toDisplayHtml(html, urls)).toBe(html);
  });
});

describe('toStoredHtml', () => {
  it('returns HTML without attachment ids unchanged', () => {
    const html = '<p>a <a href="https://x.de">x</a></p><img src="/att/y">';
    expect(toStoredHtml(html)).toBe(html);
  });

  it('addresses attachment images and audio as att: plus the id, whatever they showed', () => {
    const html =
      '<img src="/att/a1" data-attachment-id="a1"><audio src="blob:http://x/123" data-attachment-id="s1" controls="true" preload="metadata"></audio>';
    expect(toStoredHtml(html)).toBe(
      '<img src="att:a1" data-attachment-id="a1"><audio src="att:s1" data-attachment-id="s1" controls="true" preload="metadata"></audio>',
    );
  });

  // A link opens an attachment only through the attachment's own address, so
  // writing never turns a link to elsewhere into one that opens a file.
  const links: [href: string | null, stored: string | null][] = [
    ['att:f1', 'att:f1'],
    ['att://localhost/f1', 'att:f1'],
    ['https://elsewhere/f.pdf', 'https://elsewhere/f.pdf'],
    ['att:f2', 'att:f2'],
    ['note:n1', 'note:n1'],
    [null, null],
  ];
  for (const [href, stored] of links) {
    it(`writes the address of a link naming an attachment: ${href} → ${stored}`, () => {
      const a = (h: string | null) =>
        `<p><a rel="noopener noreferrer"${h === null ? '' : ` href="${h}"`} data-attachment-id="f1" data-type="attachment">📎 f</a></p>`;
      expect(toStoredHtml(a(href))).toBe(a(stored));
    });
  }

  it('undoes toDisplayHtml', async () => {
    const stored = '<p>a</p><img src="att:a1" data-attachment-id="a1"><p>b</p>';
    expect(toStoredHtml(await toDisplayHtml(stored, urls))).toBe(stored);
  });
});

describe('htmlToText', () => {
  it('gives nothing for nothing', () => {
    expect(htmlToText('')).toBe('');
    expect(htmlToText(null)).toBe('');
    expect(htmlToText(undefined)).toBe('');
  });

  it('puts blocks and line breaks on lines of their own', () => {
    expect(htmlToText('<p>a</p><p>b</p>')).toBe('a\nb');
    expect(htmlToText('<p>a<br>b</p>')).toBe('a\nb');
    expect(htmlToText('<h1>T</h1><ul><li>x</li><li>y</li></ul><blockquote>q</blockquote>')).toBe('T\nx\ny\nq');
    expect(htmlToText('<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>')).toBe('1 2\n3');
  });

  it('leaves at most one empty line', () => {
    expect(htmlToText('<p>a</p><p></p><p></p><p></p><p>b</p>')).toBe('a\n\nb');
  });

  it('collapses blanks, tabs and no-break spaces and trims lines', () => {
    expect(htmlToText('<p>  a \t\u00a0 b  </p><p>&nbsp;c&nbsp;</p>')).toBe('a b\nc');
  });

  it('decodes character references', () => {
    expect(htmlToText('<p>x &amp; y &lt;z&gt;</p>')).toBe('x & y <z>');
  });
});

describe('snippetOf', () => {
  it('collapses white space and keeps short texts', () => {
    expect(snippetOf('  a\n\n b\tc  ')).toBe('a b c');
    const exact = 'x'.repeat(160);
    expect(snippetOf(exact)).toBe(exact);
  });

  it('cuts longer texts at the maximum, without trailing blanks, and adds an ellipsis', () => {
    expect(snippetOf('y'.repeat(200))).toBe('y'.repeat(160) + '…');
    const spaced = 'a'.repeat(159) + '  ' + 'b'.repeat(40);
    expect(snippetOf(spaced)).toBe('a'.repeat(159) + '…');
    expect(snippetOf('abc def', 4)).toBe('abc…');
    expect(snippetOf('abc def', 5)).toBe('abc d…');
  });

  it('never cuts a character in half', () => {
    const text = 'a'.repeat(159) + '😀' + 'b'.repeat(10);
    const snippet = snippetOf(text);
    expect(snippet).toBe('a'.repeat(159) + '…');
    expect(/[\ud800-\udbff](?![\udc00-\udfff])/.test(snippet)).toBe(false);
    expect(snippetOf('😀😀😀', 3)).toBe('😀…');
    expect(snippetOf('😀😀😀', 4)).toBe('😀😀…');
  });
});

describe('escapeHtml', () => {
  it('escapes the five characters in one pass', () => {
    expect(escapeHtml(`<a href="x">Tom & Jerry's</a>`)).toBe('&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;');
    expect(escapeHtml('&amp;')).toBe('&amp;amp;');
    expect(escapeHtml('plain')).toBe('plain');
  });
});

describe('taskCounts', () => {
  it('counts open and done task items', () => {
    expect(taskCounts('')).toEqual({ open: 0, done: 0 });
    expect(
      taskCounts(
        '<ul data-type="taskList"><li data-type="taskItem" data-checked="true">a</li><li data-type="taskItem" data-checked="false">b</li></ul>',
      ),
    ).toEqual({ open: 1, done: 1 });
  });
});

describe('firstImageId', () => {
  it('finds the first img tag with an attachment id', () => {
    expect(firstImageId('<img src="x"><p>t</p><img src="att:k" data-attachment-id="k"><img data-attachment-id="m">')).toBe('k');
    expect(firstImageId('<img alt="a" data-attachment-id="abc-1" src="att:abc-1">')).toBe('abc-1');
  });

  it('finds none without one', () => {
    expect(firstImageId('<img data-attachment-id="">')).toBeNull();
    expect(firstImageId('<a href="att:f" data-attachment-id="f">f</a>')).toBeNull();
    expect(firstImageId('<p>no images</p>')).toBeNull();
    expect(firstImageId('<img src="x"><span data-attachment-id="z"></span>')).toBeNull();
  });
});

describe('linkedAttachment', () => {
  it('names the attachment only for its own address', () => {
    expect(linkedAttachment('att:a', 'a')).toBe('a');
    expect(linkedAttachment('att://localhost/a', 'a')).toBe('a');
    expect(linkedAttachment('att:a', '')).toBeNull();
    expect(linkedAttachment('https://x/att:a', 'a')).toBeNull();
  });
});

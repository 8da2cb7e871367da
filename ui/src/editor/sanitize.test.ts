import { describe, expect, it } from 'vitest';
import { ALLOWED_URI, sanitizeNoteHtml } from './sanitize';

describe('sanitizeNoteHtml', () => {
  it('keeps the markup of the note model and the program attributes', () => {
    const html =
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="true" data-due="2026-03-01" data-priority="high" data-note-id="n1"><label><input type="checkbox" checked="checked"><span></span></label><div><p>a</p></div></li></ul>' +
      '<audio src="att:s1" data-attachment-id="s1" controls="true"></audio>' +
      '<img src="att:i1" data-attachment-id="i1" alt="x">' +
      '<table style="min-width: 50px"><colgroup><col style="width: 25px"></colgroup><tbody><tr><td colwidth="100" colspan="2" rowspan="1">c</td></tr></tbody></table>' +
      '<pre><code class="language-js">x</code></pre><p style="text-align: center">z</p>';
    expect(sanitizeNoteHtml(html)).toBe(html);
  });

  it('keeps addresses of the allowed schemes and addresses without one', () => {
    for (const href of [
      'https://example.org/a',
      'http://example.org',
      'mailto:a@b.de',
      'tel:+4930123',
      'att:abc',
      'note:n1',
      'blob:http://x/1',
      'data:text/plain,hi',
      '/pfad/zur/datei',
      'relativ.html',
      '#anker',
      'HTTPS://EXAMPLE.ORG',
    ]) {
      const out = sanitizeNoteHtml(`<a href="${href}">x</a>`);
      expect(new DOMParser().parseFromString(out, 'text/html').querySelector('a')!.getAttribute('href')).toBe(href);
    }
    expect(sanitizeNoteHtml('<img src="blob:http://x/2">')).toBe('<img src="blob:http://x/2">');
    expect(sanitizeNoteHtml('<img src="data:image/png;base64,AAAA">')).toBe('<img src="data:image/png;base64,AAAA">');
  });

  it('drops addresses of other schemes', () => {
    for (const href of ['javascript:alert(1)', ' java\tscript:alert(1)', 'vbscript:x', 'ftp://example.org/f', 'file:///etc/passwd', 'callto:x']) {
      const out = sanitizeNoteHtml(`<a href="${href}">x</a>`);
      expect(out).toBe('<a>x</a>');
    }
    expect(sanitizeNoteHtml('<img src="ftp://example.org/x.png">')).toBe('<img>');
  });

  it('gives web links a new window and no referrer, replacing what they had', () => {
    expect(sanitizeNoteHtml('<a href="https://x.de" target="_self" rel="opener">x</a>')).toBe(
      '<a href="https://x.de" target="_blank" rel="noopener noreferrer">x</a>',
    );
    expect(sanitizeNoteHtml('<a href="note:n1" target="_top">n</a>')).toBe('<a href="note:n1" target="_top">n</a>');
    expect(sanitizeNoteHtml('<a href="mailto:a@b.de">m</a>')).toBe('<a href="mailto:a@b.de">m</a>');
  });

  it('removes script, style and iframe with their content', () => {
    expect(sanitizeNoteHtml('<p>a</p><script>alert(1)</script><style>p{}</style><iframe src="https://x.de">f</iframe><p>b</p>')).toBe(
      '<p>a</p><p>b</p>',
    );
  });

  it('removes form, object and embed but keeps their content', () => {
    expect(sanitizeNoteHtml('<form action="https://x.de"><p>in form</p></form><object data="x"><p>in object</p></object><embed src="x">')).toBe(
      '<p>in form</p><p>in object</p>',
    );
  });

  it('removes event handlers and script addresses in other attributes', () => {
    expect(sanitizeNoteHtml('<p onclick="alert(1)" class="c" style="color: red" data-x="1">t</p>')).toBe(
      '<p class="c" style="color: red" data-x="1">t</p>',
    );
    expect(sanitizeNoteHtml('<img src="x.png" onerror="alert(1)">')).toBe('<img src="x.png">');
  });

  it('uses the allowed-address pattern of the settings', () => {
    expect(ALLOWED_URI.test('note:x')).toBe(true);
    expect(ALLOWED_URI.test('NOTE:x')).toBe(true);
    expect(ALLOWED_URI.test('javascript:x')).toBe(false);
    expect(ALLOWED_URI.test('a/b:c')).toBe(true);
  });
});

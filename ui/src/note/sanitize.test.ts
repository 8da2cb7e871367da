// The page's sanitiser on its own; the table shared with the store's tests
// is in editor/noteHtmlShared.test.ts.
import { describe, expect, it } from 'vitest';
import { cleanStyle, sanitizeNoteHtml, urlScheme } from './sanitize';

const REL = ' rel="noopener noreferrer"';

const hrefOf = (html: string) => new DOMParser().parseFromString(html, 'text/html').querySelector('a')!.getAttribute('href');

describe('sanitizeNoteHtml', () => {
  it('keeps the markup of the note model and the program attributes', () => {
    const html =
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="true" data-due="2026-03-01" data-priority="high" data-note-id="n1"><label><input type="checkbox" checked="checked"><span></span></label><div><p>a</p></div></li></ul>' +
      '<audio src="att:s1" data-attachment-id="s1" controls="true"></audio>' +
      '<img src="att:i1" data-attachment-id="i1" alt="x">' +
      '<table style="min-width: 50px"><colgroup><col style="width: 25px"></colgroup><tbody><tr><td colwidth="100" colspan="2" rowspan="1">c</td></tr></tbody></table>' +
      '<pre><code class="language-js">x</code></pre><p style="text-align: center">z</p>' +
      '<ol start="3" type="a"><li>o</li></ol><p>H<sub>2</sub>O x<sup>2</sup></p>';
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
      '/pfad/zur/datei',
      'relativ.html',
      '#anker',
      'HTTPS://EXAMPLE.ORG',
      '1http:x',
    ]) {
      expect(hrefOf(sanitizeNoteHtml(`<a href="${href}">x</a>`))).toBe(href);
    }
    expect(sanitizeNoteHtml('<img src="data:image/png;base64,AAAA">')).toBe('<img src="data:image/png;base64,AAAA">');
  });

  it('drops addresses of other schemes, as the store does', () => {
    for (const href of [
      'javascript:alert(1)',
      ' java\tscript:alert(1)',
      'java&#x0A;script:alert(1)',
      '&#106;avascript:alert(1)',
      'vbscript:x',
      'ftp://example.org/f',
      'file:///etc/passwd',
      'callto:x',
      'sms:1',
      'blob:http://x/1',
      'data:text/plain,hi',
      'data:text/html,<script>alert(1)</script>',
      ' DaTa:text/html;base64,PHA+',
    ]) {
      expect(sanitizeNoteHtml(`<a href="${href}">x</a>`)).toBe(`<a${REL}>x</a>`);
    }
    expect(sanitizeNoteHtml('<img src="ftp://example.org/x.png">')).toBe('<img>');
    expect(sanitizeNoteHtml('<audio src="blob:http://x/2"></audio>')).toBe('<audio></audio>');
    expect(sanitizeNoteHtml('<audio src="data:audio/mpeg;base64,AA=="></audio>')).toBe('<audio src="data:audio/mpeg;base64,AA=="></audio>');
  });

  it('gives every link rel "noopener noreferrer", replacing its own, and keeps its target', () => {
    expect(sanitizeNoteHtml('<a href="https://x.de" target="_self" rel="opener">x</a>')).toBe(
      `<a href="https://x.de" target="_self"${REL}>x</a>`,
    );
    expect(sanitizeNoteHtml('<a href="note:n1">n</a>')).toBe(`<a href="note:n1"${REL}>n</a>`);
  });

  it('removes script and style with their content; iframe text stays text', () => {
    expect(sanitizeNoteHtml('<p>a</p><script>alert(1)</script><style>p{}</style><iframe src="https://x.de"></iframe><p>b</p>')).toBe(
      '<p>a</p><p>b</p>',
    );
  });

  it('removes form, object and embed but keeps their content', () => {
    expect(sanitizeNoteHtml('<form action="https://x.de"><p>in form</p></form><object data="x"><p>in object</p></object><embed src="x">')).toBe(
      '<p>in form</p><p>in object</p>',
    );
  });

  it('removes event handlers, ids and data attributes outside the list', () => {
    expect(sanitizeNoteHtml('<p onclick="alert(1)" id="x" class="c" style="color: red" data-x="1" aria-label="l">t</p>')).toBe(
      '<p class="c" style="color: red">t</p>',
    );
    expect(sanitizeNoteHtml('<img src="x.png" onerror="alert(1)">')).toBe('<img src="x.png">');
  });

  it('keeps a form whose controls are named like DOM properties, with its content', () => {
    for (const name of ['nodeName', 'attributes', 'firstChild', 'nextSibling', 'childNodes', 'localName', 'getAttribute', 'removeChild']) {
      expect(sanitizeNoteHtml(`<form><input name="${name}"><p>bleibt ${name}</p></form>`)).toBe(`<input><p>bleibt ${name}</p>`);
    }
  });

  // Declarations that place the element over the page or load something go;
  // the rest stays, byte for byte when nothing went.
  const STYLES: [string, string | null][] = [
    ['color:#f00; text-align:center', 'color:#f00; text-align:center'],
    [' color : red ;;text-align: justify; ', ' color : red ;;text-align: justify; '],
    ['position:fixed;top:0;left:0;width:100vw;height:100vh;z-index:2147483647', 'width:100vw; height:100vh'],
    ['z-index: 10; inset: 0; inset-inline-start: 0; right: 0; bottom: 0; color: #333', 'color: #333'],
    ['POSITION: Absolute; Z-Index : 1', null],
    ['background:url(https://tracker.example/p.gif)', null],
    ['color:red;background:u\\72l(https://tracker.example/p.gif)', 'color:red'],
    ['background:\\75 rl(x); b:\\55\\52\\4c(x); c:\\000075rl(x); color:red', 'color:red'],
    ['background:U\\Rl(x); color:red', 'color:red'],
    ['background-image:-webkit-image-set("https://t.example/a.png" 1x); margin: 0', 'margin: 0'],
    ["background:IMAGE-SET('a.png' 1x);cursor:url(c.cur),auto;--x:url(a);color:red", 'color:red'],
    ['posi/**/tion:fixed; background:u/* x */rl(a); color/**/:red', 'color:red'],
    ['color:red/*;position:fixed*/', 'color:red/*;position:fixed*/'],
    ['color:red; /* unclosed; position:fixed', 'color:red; /* unclosed; position:fixed'],
    ['posit\\ion:fixed; col\\6fr:red; :x; a b:c; color:blue', 'color:blue'],
    ['font-family:"a;position:fixed"; x:var(a;position:fixed); y:[a;b]; z:{a;b}', 'font-family:"a;position:fixed"; x:var(a;position:fixed); y:[a;b]; z:{a;b}'],
    ['font-family:a\\;position:fixed', 'font-family:a\\;position:fixed'],
    ['content:"/*"; position:fixed; x:"*/"', 'content:"/*"; x:"*/"'],
    ['a:b\\/* ; position:fixed; c:*/d', 'a:b\\/*; c:*/d'],
    ['content:"a\nposition:fixed; color:red', 'content:"a\nposition:fixed; color:red'],
    ['content:"a\n; position:fixed; color:red', 'content:"a; color:red'],
    ["content:'a\\\n; position:fixed'; top:0", "content:'a\\\n; position:fixed'"],
    ['x:var(a]; position:fixed); top:0', 'x:var(a]; position:fixed)'],
    ['color:red} position:fixed', 'color:red'],
    [' ; ;position:fixed;; color:red ;', 'color:red'],
    ['', ''],
  ];
  for (const [style, kept] of STYLES) {
    it(`style ${JSON.stringify(style)}`, () => {
      const el = document.createElement('p');
      el.setAttribute('style', style);
      el.textContent = 'p';
      const out = sanitizeNoteHtml(el.outerHTML);
      const read = new DOMParser().parseFromString(out, 'text/html').querySelector('p')!;
      expect(read.getAttribute('style')).toBe(kept);
      expect(cleanStyle(style)).toBe(kept);
      expect(sanitizeNoteHtml(out)).toBe(out);
    });
  }

  it('reads schemes as a browser does', () => {
    expect(urlScheme('note:x')).toBe('note');
    expect(urlScheme('  HTTPS://x')).toBe('https');
    expect(urlScheme('java\tscript:x')).toBe('javascript');
    expect(urlScheme('a/b:c')).toBeNull();
    expect(urlScheme('1a:b')).toBeNull();
    expect(urlScheme('/x')).toBeNull();
  });
});

// Hostile and broken samples: the result is stable, carries nothing that
// runs, and keeps the text that is not inside script or style.
const HOSTILE: [string, string][] = [
  ['<img src=x onerror=alert(1)//', ''],
  ['<svg><p><style><img src=x onerror=alert(1)></style></p></svg>', ''],
  ['<math><mtext><table><mglyph><style><img src=x onerror=alert(1)></style></mglyph></table></mtext></math>', ''],
  ['<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>', ''],
  ['<noscript><p title="</noscript><img src=x onerror=alert(1)>">', ''],
  ['<a href="/1">a<a href="/2">b<a href="/3">c</a></a></a>', 'abc'],
  ['<table><a href="javascript:x">t</a><tr><td>c</td></tr></table>', 'tc'],
  ['<p>a<div>b<p>c</div>d', 'abcd'],
  ['<b><i>x</b>y</i><u><s>z', 'xyz'],
  ['<select><option>o<svg><a href="javascript:x">s</a></svg></select>', ''],
  ['<template><script>alert(1)</script><b>t</b></template>', 't'],
  ['<textarea></textarea><img src=x onerror=alert(1)></textarea>', ''],
  ['<style><img src=x onerror=alert(1)></style>after', 'after'],
  ['<!--><img src=x onerror=alert(1)>-->', ''],
  ['<a href="&#x6A;avascript:alert(1)">j</a><a href="java\nscript:x">k</a>', 'jk'],
  ['<form id="f"><input name="attributes"><input name="nodeName"><input name="parentNode"><b>fett</b> text</form>', 'fett text'],
  ['<xmp><script>alert(1)</script></xmp>', '<script>alert(1)</script>'],
  ['<pre>\n\n\nx</pre><pre><pre>\ny</pre></pre>', 'xy'],
  ['<ul><li>a<ul><li>b</ul><ol><li>c</ol></ul>', 'abc'],
  ['<h1><h2>x</h2></h1><p><h3>y</h3></p>', 'xy'],
  ['<div><section><article><aside><font><b>deep</b></font></aside></article></section></div>', 'deep'],
  ['<a href="/x"><table><tr><td><a href="/y">in</a></td></tr></table></a>', 'in'],
  ['<p>\u0000a\u0003b\r\nc\uFFFF</p>', 'a b c'],
];

describe('hostile samples', () => {
  for (const [html, text] of HOSTILE) {
    it(JSON.stringify(html), () => {
      const once = sanitizeNoteHtml(html);
      expect(sanitizeNoteHtml(once)).toBe(once);
      const doc = new DOMParser().parseFromString(once, 'text/html');
      expect(doc.querySelector('script, style, iframe, svg, math, form, noscript, template')).toBeNull();
      for (const el of Array.from(doc.body.querySelectorAll('*'))) {
        for (const attr of el.getAttributeNames()) expect(attr.startsWith('on')).toBe(false);
      }
      expect(once.toLowerCase()).not.toContain('javascript:');
      for (const word of text.match(/\w+/g) ?? []) expect(doc.body.textContent).toContain(word);
    });
  }
});

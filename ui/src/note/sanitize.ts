// The page's HTML sanitiser for note HTML from outside the store (versions,
// imports, templates, the browser companion). It keeps exactly what the
// store's sanitiser keeps and writes the same text:
//
// - the HTML is parsed as the content of a div, in a document without a
//   window, so nothing in it loads or runs;
// - comments go, script and style go with their content, elements outside
//   the allow-list are unwrapped (their content stays);
// - attributes outside the allow-list go, and so do href and src values
//   with a scheme outside the allowed ones and data: links; every link gets
//   rel;
// - style attributes lose declarations that place the element over the
//   page (position, z-index, insets) or call a CSS function outside a short
//   list of harmless ones (so never url(), image-set(), image(), src());
// - the result is written with the standard fragment serialisation and
//   parsed again until it no longer changes, so that a second call gives
//   the same text.
//
// The tree is read through the prototypes' own getters and methods, never
// through properties of the elements, so that form controls named like
// those properties (DOM clobbering) cannot hide or change anything.

export const ALLOWED_ELEMENTS: ReadonlySet<string> = new Set([
  'a', 'audio', 'b', 'blockquote', 'br', 'code', 'col', 'colgroup', 'del', 'div', 'em',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'i', 'img', 'input', 'label', 'li', 'mark',
  'ol', 'p', 'pre', 's', 'span', 'strong', 'sub', 'sup', 'table', 'tbody', 'td', 'tfoot',
  'th', 'thead', 'tr', 'u', 'ul',
]); // prettier-ignore

export const COMMON_ATTRIBUTES: ReadonlySet<string> = new Set([
  'data-type', 'data-checked', 'data-attachment-id', 'data-due', 'data-priority', 'data-note-id',
  'data-name', 'data-mime', 'data-size', 'style', 'colspan', 'rowspan', 'class',
]); // prettier-ignore

const CELL = ['align', 'char', 'charoff', 'colspan', 'headers', 'rowspan', 'colwidth'];
const ALIGN = ['align', 'char', 'charoff'];

export const ELEMENT_ATTRIBUTES: Readonly<Record<string, readonly string[]>> = {
  a: ['href', 'hreflang', 'target'],
  audio: ['src', 'controls'],
  blockquote: ['cite'],
  col: [...ALIGN, 'span'],
  colgroup: [...ALIGN, 'span'],
  del: ['cite', 'datetime'],
  hr: ['align', 'size', 'width'],
  img: ['align', 'alt', 'height', 'src', 'title', 'width'],
  input: ['type', 'checked', 'disabled'],
  ol: ['start', 'type'],
  table: [...ALIGN, 'summary'],
  tbody: ALIGN,
  tfoot: ALIGN,
  thead: ALIGN,
  tr: ALIGN,
  td: CELL,
  th: [...CELL, 'scope'],
};

export const ALLOWED_SCHEMES: readonly string[] = ['http', 'https', 'mailto', 'att', 'note', 'data', 'tel'];

const LINK_REL = 'noopener noreferrer';
const VOID = new Set(['br', 'hr', 'img', 'input', 'col']);
const HTML_NS = 'http://www.w3.org/1999/xhtml';
const MAX_ROUNDS = 4;

// The scheme of a URL as a browser reads it: surrounding controls and
// blanks stripped, tabs and line breaks removed, a letter followed by
// letters, digits, "+", "-" or "." up to a ":". Null without a scheme.
export function urlScheme(value: string): string | null {
  // eslint-disable-next-line no-control-regex
  const trimmed = value.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
  const m = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(trimmed);
  return m ? m[1].toLowerCase() : null;
}

// Links never lead to data: documents; images and audio may use data:.
function urlAllowed(element: string, value: string): boolean {
  const scheme = urlScheme(value);
  if (scheme === null) return true;
  return ALLOWED_SCHEMES.includes(scheme) && !(element === 'a' && scheme === 'data');
}

// ---- Inline styles ----
//
// A style attribute keeps its declarations except those that take an
// element out of the note's flow (position, z-index, the inset properties),
// those that call a CSS function outside a short list of harmless ones
// (colours, arithmetic, custom properties, gradients; so never url(),
// image-set(), image(), element(), src()), and those whose property name is
// not a plain identifier. The attribute is split the way a CSS parser reads
// it: comments removed, at ";" outside strings, escapes and blocks.

const PLACING = new Set(['position', 'z-index', 'top', 'right', 'bottom', 'left', 'inset']);
const CSS_NEWLINE = /[\n\r\f]/;
const CSS_TRIM = /^[ \t\n\r\f]+|[ \t\n\r\f]+$/g;
const HEX = /[0-9a-fA-F]/;

const asciiLower = (s: string): string => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

// The declarations of a style attribute without comments; a "}" outside
// any block ends a declaration too.
function cssDeclarations(s: string): string[] {
  const out: string[] = [''];
  const closers: string[] = [];
  let i = 0;
  while (i < s.length) {
    const c = s[i];
    if (c === '/' && s[i + 1] === '*') {
      const end = s.indexOf('*/', i + 2);
      i = end < 0 ? s.length : end + 2;
    } else if (c === '\\') {
      out[out.length - 1] += c;
      i++;
      if (i < s.length && !CSS_NEWLINE.test(s[i])) out[out.length - 1] += s[i++];
    } else if (c === '"' || c === "'") {
      // A string ends at its quote, at a line break or at the end.
      let text = s[i++];
      while (i < s.length && s[i] !== c && !CSS_NEWLINE.test(s[i])) {
        if (s[i] === '\\' && i + 1 < s.length) text += s[i++];
        text += s[i++];
      }
      if (i < s.length && s[i] === c) text += s[i++];
      out[out.length - 1] += text;
    } else if (closers.length === 0 && (c === ';' || c === '}')) {
      out.push('');
      i++;
    } else {
      if (c === '(') closers.push(')');
      if (c === '[') closers.push(']');
      if (c === '{') closers.push('}');
      if (closers.length > 0 && c === closers[closers.length - 1]) closers.pop();
      out[out.length - 1] += c;
      i++;
    }
  }
  return out;
}

// A declaration value with its escapes decoded and ASCII letters lower-cased;
// an escape of a character outside ASCII gives U+0080.
function cssValueFolded(s: string): string {
  let out = '';
  let i = 0;
  while (i < s.length) {
    if (s[i] !== '\\') {
      out += asciiLower(s[i++]);
      continue;
    }
    i++;
    if (i === s.length) break;
    if (!HEX.test(s[i])) {
      out += asciiLower(s[i++]);
      continue;
    }
    let code = 0;
    for (let n = 0; n < 6 && i < s.length && HEX.test(s[i]); n++, i++) code = code * 16 + parseInt(s[i], 16);
    if (i < s.length && /[ \t\n\r\f]/.test(s[i])) {
      i++;
      if (s[i - 1] === '\r' && s[i] === '\n') i++;
    }
    out += code > 0 && code < 0x80 ? asciiLower(String.fromCharCode(code)) : '\u0080';
  }
  return out;
}

const CSS_FUNCTIONS: ReadonlySet<string> = new Set([
  'rgb', 'rgba', 'hsl', 'hsla', 'hwb', 'lab', 'lch', 'oklab', 'oklch', 'color', 'color-mix', 'calc', 'min', 'max',
  'clamp', 'var', 'linear-gradient', 'radial-gradient', 'conic-gradient', 'repeating-linear-gradient',
  'repeating-radial-gradient', 'repeating-conic-gradient',
]); // prettier-ignore

const cssNameChar = (c: string): boolean => /[a-z0-9_-]/.test(c) || c >= '\u0080';

// True when every function in a folded value is one of CSS_FUNCTIONS; a "("
// after anything but a name opens a plain block.
function cssFunctionsAllowed(value: string): boolean {
  for (let i = value.indexOf('('); i >= 0; i = value.indexOf('(', i + 1)) {
    let start = i;
    while (start > 0 && cssNameChar(value[start - 1])) start--;
    if (start < i && !CSS_FUNCTIONS.has(value.slice(start, i))) return false;
  }
  return true;
}

function cssDeclarationAllowed(decl: string): boolean {
  const colon = decl.indexOf(':');
  const name = asciiLower((colon < 0 ? decl : decl.slice(0, colon)).replace(CSS_TRIM, ''));
  if (!/^[a-z0-9-]+$/.test(name)) return false;
  if (PLACING.has(name) || name.startsWith('inset-')) return false;
  if (colon < 0) return true;
  return cssFunctionsAllowed(cssValueFolded(decl.slice(colon + 1)));
}

// The style attribute as kept: unchanged when every declaration stays,
// otherwise the kept declarations joined with "; "; null when none stays.
export function cleanStyle(value: string): string | null {
  const kept: string[] = [];
  let dropped = false;
  for (const d of cssDeclarations(value)) {
    const decl = d.replace(CSS_TRIM, '');
    if (decl === '') continue;
    if (cssDeclarationAllowed(decl)) kept.push(decl);
    else dropped = true;
  }
  if (!dropped) return value;
  return kept.length > 0 ? kept.join('; ') : null;
}

function attributeAllowed(element: string, name: string): boolean {
  return COMMON_ATTRIBUTES.has(name) || (ELEMENT_ATTRIBUTES[element]?.includes(name) ?? false);
}

function isUrlAttribute(element: string, name: string): boolean {
  return (element === 'a' && name === 'href') || ((element === 'img' || element === 'audio') && name === 'src');
}

// Readers that cannot be clobbered.
function getter<T>(proto: object, name: string): (node: Node) => T {
  const get = Object.getOwnPropertyDescriptor(proto, name)?.get;
  if (!get) throw new Error('no getter ' + name);
  return (node) => get.call(node) as T;
}
const nodeType = getter<number>(Node.prototype, 'nodeType');
const firstChild = getter<Node | null>(Node.prototype, 'firstChild');
const nextSibling = getter<Node | null>(Node.prototype, 'nextSibling');
const localName = getter<string>(Element.prototype, 'localName');
const namespaceURI = getter<string | null>(Element.prototype, 'namespaceURI');
const characterData = getter<string>(CharacterData.prototype, 'data');
const templateContent = getter<DocumentFragment>(HTMLTemplateElement.prototype, 'content');
const attributeNames = (el: Element): string[] => Element.prototype.getAttributeNames.call(el);
const attributeValue = (el: Element, name: string): string => Element.prototype.getAttribute.call(el, name) ?? '';

// Characters that the store's parser reads as U+FFFD: controls other than
// white space, and noncharacters; a carriage return reads as a line feed.
const REPLACED = (() => {
  let astral = '';
  for (let plane = 1; plane <= 16; plane++) {
    const base = plane * 0x10000;
    astral += `\\u{${(base + 0xfffe).toString(16)}}\\u{${(base + 0xffff).toString(16)}}`;
  }
  return new RegExp(`[\\u0001-\\u0008\\u000b\\u000e-\\u001f\\u007f-\\u009f\\ufdd0-\\ufdef\\ufffe\\uffff${astral}]`, 'gu');
})();

function readLikeInput(s: string): string {
  return s.replace(/\r\n?/g, '\n').replace(REPLACED, '\ufffd');
}

function escapeText(s: string): string {
  return s.replace(/[&<>\u00a0]/g, (c) => (c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : '&nbsp;'));
}

function escapeAttribute(s: string): string {
  return s.replace(/[&"<>\u00a0]/g, (c) =>
    c === '&' ? '&amp;' : c === '"' ? '&quot;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : '&nbsp;',
  );
}

// An element of the output being written.
interface Out {
  name: string;
  // Whether anything has been written inside it yet.
  filled: boolean;
}

interface Frame {
  next: Node | null;
  // The output element that the children go into (null: the top level).
  out: Out | null;
  inLink: boolean;
  // Closing text written when the frame is done.
  close: string;
}

function parseFragment(html: string): Node {
  const doc = document.implementation.createHTMLDocument('');
  const root = doc.createElement('div');
  root.innerHTML = html;
  return root;
}

// The allowed part of the children of `root`, serialised.
function clean(root: Node): string {
  let html = '';
  const top: Out = { name: '', filled: false };
  const stack: Frame[] = [{ next: firstChild(root), out: top, inLink: false, close: '' }];
  const appendText = (out: Out | null, text: string) => {
    if (text === '') return;
    const o = out ?? top;
    // The parser drops a line feed right after <pre>; a text that starts
    // with one gets a second so that the first survives the next parse.
    if (!o.filled && o.name === 'pre' && text[0] === '\n') text = '\n' + text;
    o.filled = true;
    html += escapeText(text);
  };
  while (stack.length > 0) {
    const frame = stack[stack.length - 1];
    const node = frame.next;
    if (node === null) {
      stack.pop();
      html += frame.close;
      continue;
    }
    frame.next = nextSibling(node);
    const type = nodeType(node);
    if (type === Node.TEXT_NODE || type === Node.CDATA_SECTION_NODE) {
      appendText(frame.out, readLikeInput(characterData(node)));
      continue;
    }
    if (type !== Node.ELEMENT_NODE) continue; // comments and the like
    const el = node as Element;
    const name = localName(el);
    if (name === 'script' || name === 'style') continue;
    const children = name === 'template' && namespaceURI(el) === HTML_NS ? templateContent(el) : el;
    const allowed = namespaceURI(el) === HTML_NS && ALLOWED_ELEMENTS.has(name) && !(frame.inLink && name === 'a');
    if (!allowed) {
      stack.push({ next: firstChild(children), out: frame.out, inLink: frame.inLink, close: '' });
      continue;
    }
    if (frame.out) frame.out.filled = true;
    html += '<' + name;
    for (const attr of attributeNames(el)) {
      if (!attributeAllowed(name, attr)) continue;
      let value = readLikeInput(attributeValue(el, attr));
      if (isUrlAttribute(name, attr) && !urlAllowed(name, value)) continue;
      if (attr === 'style') {
        const style = cleanStyle(value);
        if (style === null) continue;
        value = style;
      }
      html += ' ' + attr + '="' + escapeAttribute(value) + '"';
    }
    if (name === 'a') html += ' rel="' + LINK_REL + '"';
    html += '>';
    if (VOID.has(name)) continue;
    const inLink = name === 'a' || (frame.inLink && name !== 'td' && name !== 'th');
    stack.push({ next: firstChild(children), out: { name, filled: false }, inLink, close: '</' + name + '>' });
  }
  return html;
}

export function sanitizeNoteHtml(html: string): string {
  let out = clean(parseFragment(html));
  if (out === html) return out;
  // Unwrapping and the parser's repairs can leave nesting that the written
  // text does not parse back to; parsing the result again settles it.
  for (let round = 0; round < MAX_ROUNDS; round++) {
    const next = clean(parseFragment(out));
    if (next === out) break;
    out = next;
  }
  return out;
}

// Markdown and plain text to note HTML, and note HTML to Markdown.
import { escapeHtml } from '../note/noteHtml';
import { sanitizeNoteHtml } from '../note/sanitize';
import { attr, characterData, children, htmlName, isElement, isText, parentHtmlName, parseBody, textContent } from './dom';

// ---------------------------------------------------------------- Markdown in

// "[", a text without "]", "](", an http or https address without ")" and
// white space, ")": found by scanning, so that no run of brackets costs
// more than one pass.
function replaceLinks(s: string): string {
  const address = /https?:\/\/[^)\s]+\)/y;
  const ends = new Map<number, number>(); // "]" position to the address's ")" (-1: none)
  let out = '';
  let pos = 0;
  let close = -1;
  for (let open = s.indexOf('['); open >= 0; open = s.indexOf('[', open + 1)) {
    if (close <= open) close = s.indexOf(']', open + 1);
    if (close < 0) break;
    if (close === open + 1) continue;
    let end = ends.get(close);
    if (end === undefined) {
      end = -1;
      if (s[close + 1] === '(') {
        address.lastIndex = close + 2;
        if (address.exec(s)) end = address.lastIndex - 1;
      }
      ends.set(close, end);
    }
    if (end < 0) continue;
    out += s.slice(pos, open) + `<a href="${s.slice(close + 2, end)}">${s.slice(open + 1, close)}</a>`;
    pos = end + 1;
    open = end;
  }
  return out + s.slice(pos);
}

const ASCII_PUNCT = /[!-/:-@[-\x60{-~]/;
// Stand-ins for pieces no other mark may touch: a private-use character,
// the piece's number, another private-use character.
const HELD_OPEN = '\uE000';
const HELD_CLOSE = '\uE001';

// The inline marks of one line: code, strong, emphasis and web links. A
// backslash before ASCII punctuation stands for that character as text.
export function markdownInline(text: string): string {
  // Code spans and escaped characters are held aside first, so that no
  // other mark reads inside them.
  const held: string[] = [];
  const hold = (html: string) => {
    held.push(html);
    return HELD_OPEN + (held.length - 1) + HELD_CLOSE;
  };
  let work = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '\\' && i + 1 < text.length && ASCII_PUNCT.test(text[i + 1])) {
      work += hold(escapeHtml(text[i + 1]));
      i++;
    } else if (c === '\x60') {
      const close = text.indexOf('\x60', i + 1);
      if (close < 0 || close === i + 1) {
        work += c;
        continue;
      }
      work += hold('<code>' + escapeHtml(text.slice(i + 1, close)) + '</code>');
      i = close;
    } else if (c === HELD_OPEN || c === HELD_CLOSE) {
      work += hold(c);
    } else {
      work += c;
    }
  }
  let s = escapeHtml(work);
  s = s.replace(/\*\*([\s\S]+?)\*\*/g, '<strong>$1</strong>');
  s = s.replace(/(^|[^*])\*([^*]+)\*/g, '$1<em>$2</em>');
  s = replaceLinks(s);
  return s.replace(/\uE000(\d+)\uE001/g, (_, n: string) => held[Number(n)]);
}

// Plain text as Markdown reads it: backslash escapes undone ("\\_" is "_")
// and numeric character references decoded ("&#9;" and "&#x9;" are a tab;
// none, a surrogate or beyond Unicode is U+FFFD).
export function unescapeMarkdown(text: string): string {
  return text.replace(/\\([!-/:-@[-\x60{-~])|&#(?:([0-9]{1,7})|[xX]([0-9A-Fa-f]{1,6}));/g, (_all, escaped, dec, hex) => {
    if (escaped !== undefined) return escaped;
    const value = dec !== undefined ? Number(dec) : parseInt(hex, 16);
    const bad = value === 0 || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff);
    return String.fromCodePoint(bad ? 0xfffd : value);
  });
}

// The cells of a table line: split at "|" not escaped, the outer ones gone.
function tableCells(line: string): string[] {
  let t = line.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|') && !t.endsWith('\\|')) t = t.slice(0, -1);
  const cells: string[] = [];
  let start = 0;
  for (let i = 0; i < t.length; i++) {
    if (t[i] === '\\') i++;
    else if (t[i] === '|') {
      cells.push(t.slice(start, i).trim());
      start = i + 1;
    }
  }
  cells.push(t.slice(start).trim());
  return cells;
}

// "| --- | :-: |": every cell dashes with optional colons at the ends.
function delimiterRow(line: string): boolean {
  if (!line.includes('-') || !line.includes('|')) return false;
  return tableCells(line).every((cell) => /^:?-+:?$/.test(cell));
}

const TASK_LINE = /^[-*] \[([ xX])\] ([\s\S]*)$/;
const BULLET_LINE = /^[-*] ([\s\S]*)$/;
const NUMBERED_LINE = /^\d+\. ([\s\S]*)$/;
const HEADING_LINE = /^(#{1,6}) ([\s\S]*)$/;

type ListKind = 'none' | 'bullet' | 'numbered' | 'task';

// Markdown, line by line, to note HTML: headings, paragraphs, bullet,
// numbered and task lists, quotations, rules and fenced code.
export function markdownToNoteHtml(text: string): string {
  const out: string[] = [];
  let list: ListKind = 'none';
  let code = false;
  const closeList = () => {
    if (list === 'numbered') out.push('</ol>');
    else if (list !== 'none') out.push('</ul>');
    list = 'none';
  };
  const openList = (kind: ListKind, tag: string) => {
    if (list === kind) return;
    closeList();
    out.push(tag);
    list = kind;
  };
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    let line = lines[i];
    if (i < lines.length - 1 && line.endsWith('\r')) line = line.slice(0, -1);
    if (line.trimStart().startsWith('```')) {
      if (code) out.push('</code></pre>');
      else {
        closeList();
        out.push('<pre><code>');
      }
      code = !code;
      continue;
    }
    if (code) {
      out.push(escapeHtml(line) + '\n');
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length && delimiterRow(lines[i + 1].replace(/\r$/, ''))) {
      // A table: the header line, the delimiter row, then every following
      // line that holds a "|".
      closeList();
      const head = tableCells(line);
      const row = (cells: string[], tag: string) =>
        '<tr>' + head.map((_, k) => `<${tag}><p>${markdownInline(cells[k] ?? '')}</p></${tag}>`).join('') + '</tr>';
      out.push('<table><tbody>' + row(head, 'th'));
      i++;
      while (i + 1 < lines.length) {
        const next = lines[i + 1].replace(/\r$/, '');
        if (next.trim() === '' || !next.includes('|')) break;
        out.push(row(tableCells(next), 'td'));
        i++;
      }
      out.push('</tbody></table>');
      continue;
    }
    const t = line.trim();
    let m: RegExpExecArray | null;
    if ((m = TASK_LINE.exec(t))) {
      openList('task', '<ul data-type="taskList">');
      const checked = m[1] === ' ' ? 'false' : 'true';
      out.push(`<li data-type="taskItem" data-checked="${checked}"><p>${markdownInline(m[2])}</p></li>`);
    } else if ((m = BULLET_LINE.exec(t))) {
      openList('bullet', '<ul>');
      out.push(`<li><p>${markdownInline(m[1])}</p></li>`);
    } else if ((m = NUMBERED_LINE.exec(t))) {
      openList('numbered', '<ol>');
      out.push(`<li><p>${markdownInline(m[1])}</p></li>`);
    } else {
      closeList();
      if (t === '') continue;
      if ((m = HEADING_LINE.exec(t))) {
        const n = m[1].length;
        out.push(`<h${n}>${markdownInline(m[2])}</h${n}>`);
      } else if (t.startsWith('> ')) {
        out.push(`<blockquote><p>${markdownInline(t.slice(2))}</p></blockquote>`);
      } else if (t === '---' || t === '***') {
        out.push('<hr>');
      } else {
        out.push(`<p>${markdownInline(t)}</p>`);
      }
    }
  }
  closeList();
  if (code) out.push('</code></pre>');
  return sanitizeNoteHtml(out.join(''));
}

const WHITE = /\s/;

// The title of a Markdown file from a first "# " heading line that ends in
// a line feed (optional white space before it), and the body after that
// line; null when the text does not begin so. Read as the pattern
// /^\s*#\s+([^\r\n]+)\n/ reads it, in one pass.
export function markdownTitle(text: string): { title: string; body: string } | null {
  const hash = /^\s*#/.exec(text);
  if (!hash) return null;
  const p = hash[0].length;
  let w = 0;
  while (p + w < text.length && WHITE.test(text[p + w])) w++;
  if (w === 0) return null;
  // The first line break at or after each start, from the longest white
  // space run down: the pattern takes the longest run that works.
  let brk = p + w;
  while (brk < text.length && text[brk] !== '\r' && text[brk] !== '\n') brk++;
  for (let k = w; k >= 1; k--) {
    const from = p + k;
    if (k < w && (text[from] === '\r' || text[from] === '\n')) brk = from;
    if (brk > from && brk < text.length && text[brk] === '\n') {
      return { title: unescapeMarkdown(text.slice(from, brk).trim()), body: text.slice(brk + 1) };
    }
  }
  return null;
}

// ---------------------------------------------------------------- text in

// Plain text to paragraphs: a run of two or more line feeds parts them, a
// single line feed is a line break. Windows line ends count as line feeds.
export function textToNoteHtml(text: string): string {
  return text
    .replace(/\r\n/g, '\n')
    .split(/\n{2,}/)
    .map((piece) => '<p>' + escapeHtml(piece).replace(/\n/g, '<br>') + '</p>')
    .join('');
}

// ---------------------------------------------------------------- Markdown out

interface NodeFrame {
  kind: 'node';
  el: Element | null;
  name: string;
  kids: Node[];
  i: number;
  parts: string[];
  depth: number;
}

interface ListFrame {
  kind: 'list';
  ordered: boolean;
  kids: Node[];
  i: number;
  lines: string[];
  depth: number;
}

interface ItemFrame {
  kind: 'item';
  prefix: string;
  kids: Node[];
  i: number;
  parts: string[];
  depth: number;
}

type Frame = NodeFrame | ListFrame | ItemFrame;

const querySelectorAll = (el: Element, selector: string): Element[] =>
  Array.from(Element.prototype.querySelectorAll.call(el, selector));

// Text as Markdown reads it back: marks, brackets and backslashes escaped,
// and "&" where it would read as a character reference.
export function escapeMarkdown(text: string): string {
  return text.replace(/[\\\x60*_[\]<>|~]/g, '\\$&').replace(/&(?=[A-Za-z0-9#]+;)/g, '\\&');
}

// The title as a heading's text that reads back exactly: escaped as other
// text, a space between other characters as it is, and every other white
// space (tab and line ends anywhere, any white space at either end, which a
// heading drops) as a numeric character reference; a line start that reads
// as a block marker and a "#" at the end (a closing sequence) escaped.
export function markdownHeading(title: string): string {
  const inner = title.trim();
  const innerStart = inner === '' ? title.length : title.length - title.trimStart().length;
  const innerEnd = innerStart + inner.length;
  let out = '';
  let word = '';
  let at = 0;
  for (const ch of title) {
    if (/^\s$/u.test(ch) || ch === '\u0085') {
      out += escapeMarkdown(word);
      word = '';
      const atEnd = at < innerStart || at >= innerEnd;
      out += atEnd || ch < ' ' || ch === '\u0085' ? `&#${ch.codePointAt(0)};` : ch;
    } else {
      word += ch;
    }
    at += ch.length;
  }
  out += escapeMarkdown(word);
  if (out.endsWith('#')) out = out.slice(0, -1) + '\\#';
  if (/^[#\-+=]/.test(out)) out = '\\' + out;
  else out = out.replace(/^([0-9]{1,9})([.)])/, '$1\\$2');
  return out;
}

function tableMarkdown(table: Element): string {
  const lines: string[] = [];
  let firstCells = 0;
  for (const row of querySelectorAll(table, 'tr')) {
    const cells = children(row).filter((c) => {
      const name = htmlName(c);
      return name === 'td' || name === 'th';
    });
    if (lines.length === 0) firstCells = cells.length;
    lines.push('| ' + cells.map((c) => escapeMarkdown((textContent(c) ?? '').trim().replace(/\s+/g, ' '))).join(' | ') + ' |');
    if (lines.length === 1) lines.push('|' + ' --- |'.repeat(firstCells));
  }
  return lines.join('\n') + '\n\n';
}

// The Markdown of an element without converted children, or null.
function leafMarkdown(el: Element, name: string): string | null {
  switch (name) {
    case 'br':
      return '\n';
    case 'hr':
      return '\n---\n\n';
    case 'img':
      return `![${attr(el, 'alt') ?? ''}](${attr(el, 'src') ?? ''})`;
    case 'pre':
      return '\n```\n' + (textContent(el) ?? '') + '\n```\n\n';
    case 'table':
      return tableMarkdown(el);
    default:
      return null;
  }
}

function finishNode(f: NodeFrame): string {
  const inner = f.parts.join('');
  const el = f.el;
  if (!el) return inner;
  switch (f.name) {
    case 'h1':
    case 'h2':
    case 'h3':
    case 'h4':
    case 'h5':
    case 'h6':
      return '\n' + '#'.repeat(Number(f.name[1])) + ' ' + inner.trim() + '\n\n';
    case 'p':
      return inner.trim() + '\n\n';
    case 'strong':
    case 'b':
      return '**' + inner + '**';
    case 'em':
    case 'i':
      return '*' + inner + '*';
    case 'code':
      return parentHtmlName(el) === 'pre' ? inner : '`' + inner + '`';
    case 'a':
      return '[' + inner + '](' + (attr(el, 'href') ?? '') + ')';
    case 'blockquote':
      return (
        inner
          .trim()
          .split('\n')
          .map((line) => '> ' + line)
          .join('\n') + '\n\n'
      );
    default:
      return inner;
  }
}

// One note as a Markdown document: "# " and the title, then the body.
export function noteHtmlToMarkdown(html: string, title: string): string {
  const root = parseBody(html);
  const stack: Frame[] = [{ kind: 'node', el: null, name: '', kids: children(root), i: 0, parts: [], depth: 0 }];
  let body = '';
  while (stack.length > 0) {
    const f = stack[stack.length - 1];
    if (f.i < f.kids.length) {
      const node = f.kids[f.i++];
      if (f.kind === 'list') {
        const el = node as Element;
        let marker: string;
        if (attr(el, 'data-type') === 'taskItem') marker = attr(el, 'data-checked') === 'true' ? '- [x] ' : '- [ ] ';
        else marker = (f.ordered ? `${f.i}.` : '-') + ' ';
        const prefix = '  '.repeat(f.depth) + marker;
        stack.push({ kind: 'item', prefix, kids: children(el), i: 0, parts: [], depth: f.depth + 1 });
        continue;
      }
      if (isText(node)) {
        const inCode = f.kind === 'node' && (f.name === 'code' || f.name === 'pre');
        f.parts.push(inCode ? characterData(node) : escapeMarkdown(characterData(node)));
        continue;
      }
      const name = htmlName(node);
      if (name === null) continue;
      const el = node as Element;
      const leaf = leafMarkdown(el, name);
      if (leaf !== null) f.parts.push(leaf);
      else if (name === 'ul' || name === 'ol') {
        const items = children(el).filter(isElement);
        stack.push({ kind: 'list', ordered: name === 'ol', kids: items, i: 0, lines: [], depth: f.depth });
      } else {
        stack.push({ kind: 'node', el, name, kids: children(el), i: 0, parts: [], depth: f.depth });
      }
      continue;
    }
    stack.pop();
    let result: string;
    if (f.kind === 'list') result = f.lines.join('\n') + '\n\n';
    else if (f.kind === 'item') result = f.prefix + f.parts.join('').trim().replace(/\n{2,}/g, '\n');
    else result = finishNode(f);
    const parent = stack[stack.length - 1];
    if (!parent) body = result;
    else if (parent.kind === 'list') parent.lines.push(result);
    else parent.parts.push(result);
  }
  return '# ' + markdownHeading(title) + '\n\n' + body.replace(/\n{3,}/g, '\n\n').trim() + '\n';
}

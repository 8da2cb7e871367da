// Bounds HTML from outside before the browser parses it. The parser's work
// grows with the square of the open elements (its depth cap of 512 limits
// the tree, not the elements it tracks) and with the formatting elements
// that it reopens after each block; a dropped file of nested tags would
// stall the page for minutes. Start tags beyond the limits are dropped
// together with their end tags; text always stays.
//
// The nesting follows a simplified model of the tree builder: implied end
// tags of p, li, dt, dd, headings, options and table parts, end tags that
// close everything above their element, and formatting elements that stay
// active after their block closes and come back with the next text.

export const MAX_DEPTH = 512;
export const MAX_FORMATTING = 16;

const VOID = new Set([
  'area', 'base', 'basefont', 'bgsound', 'br', 'col', 'embed', 'frame', 'hr', 'img', 'image', 'input',
  'keygen', 'link', 'meta', 'param', 'source', 'track', 'wbr',
]); // prettier-ignore
const FORMATTING = new Set(['a', 'b', 'big', 'code', 'em', 'font', 'i', 'nobr', 's', 'small', 'strike', 'strong', 'tt', 'u']);
const RAW_TEXT = new Set(['script', 'style', 'xmp', 'iframe', 'noembed', 'noframes', 'textarea', 'title']);
const CLOSES_P = new Set([
  'address', 'article', 'aside', 'blockquote', 'center', 'details', 'dialog', 'dir', 'div', 'dl', 'fieldset',
  'figcaption', 'figure', 'footer', 'header', 'hgroup', 'main', 'menu', 'nav', 'ol', 'p', 'search', 'section',
  'summary', 'ul', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'pre', 'listing', 'form', 'table', 'hr', 'xmp',
  'plaintext', 'li', 'dd', 'dt',
]); // prettier-ignore
// Where a search for an open element to close stops.
const SCOPE = new Set(['applet', 'caption', 'html', 'table', 'td', 'th', 'marquee', 'object', 'template', 'svg', 'math']);
const BUTTON_SCOPE = new Set([...SCOPE, 'button']);
const HEADINGS = new Set(['h1', 'h2', 'h3', 'h4', 'h5', 'h6']);
const TABLE_STOP = new Set(['table', 'template', 'html']);
const ROW_STOP = new Set(['table', 'tbody', 'thead', 'tfoot', 'template', 'html']);
const CELL_STOP = new Set(['tr', 'table', 'template', 'html']);
const withScope = (...names: string[]) => new Set([...SCOPE, ...names]);

// Start tags that first close an open element of the target names, found
// below the current node before any of the stop names.
const IMPLIED: Readonly<Record<string, { targets: readonly string[]; stop: ReadonlySet<string> }>> = {
  li: { targets: ['li'], stop: withScope('ul', 'ol') },
  dt: { targets: ['dt', 'dd'], stop: withScope('dl') },
  dd: { targets: ['dt', 'dd'], stop: withScope('dl') },
  option: { targets: ['option'], stop: withScope('select') },
  optgroup: { targets: ['option', 'optgroup'], stop: withScope('select') },
  tr: { targets: ['tr'], stop: ROW_STOP },
  td: { targets: ['td', 'th'], stop: CELL_STOP },
  th: { targets: ['td', 'th'], stop: CELL_STOP },
  tbody: { targets: ['tbody', 'thead', 'tfoot'], stop: TABLE_STOP },
  thead: { targets: ['tbody', 'thead', 'tfoot'], stop: TABLE_STOP },
  tfoot: { targets: ['tbody', 'thead', 'tfoot'], stop: TABLE_STOP },
  a: { targets: ['a'], stop: SCOPE },
  nobr: { targets: ['nobr'], stop: SCOPE },
  button: { targets: ['button'], stop: SCOPE },
};

const isWhite = (c: string) => c === ' ' || c === '\t' || c === '\n' || c === '\f' || c === '\r';
const isAlpha = (c: string) => (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');

interface Tag {
  name: string;
  end: number; // index after the tag
  selfClosing: boolean;
}

// Reads the tag whose name starts at `at`; null when it is not finished.
function readTag(s: string, at: number): Tag | null {
  const n = s.length;
  let k = at;
  while (k < n && !isWhite(s[k]) && s[k] !== '/' && s[k] !== '>') k++;
  const name = s.slice(at, k).toLowerCase();
  let selfClosing = false;
  for (;;) {
    if (k >= n) return null;
    const c = s[k];
    if (c === '>') return { name, end: k + 1, selfClosing };
    if (isWhite(c)) {
      k++;
      continue;
    }
    if (c === '/') {
      k++;
      selfClosing = s[k] === '>';
      continue;
    }
    selfClosing = false;
    k++; // the attribute name; a leading "=" belongs to it
    while (k < n && !isWhite(s[k]) && s[k] !== '/' && s[k] !== '>' && s[k] !== '=') k++;
    while (k < n && isWhite(s[k])) k++;
    if (s[k] !== '=') continue;
    k++;
    while (k < n && isWhite(s[k])) k++;
    const quote = s[k];
    if (quote === '"' || quote === "'") {
      const close = s.indexOf(quote, k + 1);
      if (close < 0) return null;
      k = close + 1;
    } else {
      while (k < n && !isWhite(s[k]) && s[k] !== '>') k++;
    }
  }
}

function commentEnd(s: string, lt: number): number {
  if (s.startsWith('<!--', lt)) {
    if (s[lt + 4] === '>') return lt + 5;
    if (s.startsWith('->', lt + 4)) return lt + 6;
    const end = s.indexOf('-->', lt + 4);
    return end < 0 ? s.length : end + 3;
  }
  const gt = s.indexOf('>', lt + 2);
  return gt < 0 ? s.length : gt + 1;
}

// The HTML with the tags beyond the limits removed; the same text when it
// stays within them.
export function limitMarkup(html: string, maxDepth = MAX_DEPTH, maxFormatting = MAX_FORMATTING): string {
  const s = html;
  const stack: string[] = [];
  // Formatting elements closed by a block that the next text reopens.
  let pending: string[] = [];
  const dropped = new Map<string, number>();
  const cut: [number, number][] = [];
  let foreign = 0;
  let formattingOpen = 0;
  // Open elements by name, so that most searches need not walk the stack.
  const open = new Map<string, number>();
  const push = (name: string) => {
    stack.push(name);
    open.set(name, (open.get(name) ?? 0) + 1);
    if (FORMATTING.has(name)) formattingOpen++;
    if (name === 'svg' || name === 'math') foreign++;
  };

  const popTo = (index: number) => {
    for (let i = stack.length - 1; i >= index; i--) {
      const name = stack[i];
      open.set(name, open.get(name)! - 1);
      if (name === 'svg' || name === 'math') foreign--;
      if (FORMATTING.has(name)) formattingOpen--;
      if (i > index && FORMATTING.has(name)) pending.unshift(name);
    }
    stack.length = index;
  };
  // The index of the nearest open element of the names, searched down to a
  // stop element (none: the whole stack); -1 when there is none.
  const findOpen = (names: readonly string[], stop: ReadonlySet<string> | null): number => {
    if (!names.some((name) => (open.get(name) ?? 0) > 0)) return -1;
    for (let i = stack.length - 1; i >= 0; i--) {
      if (names.includes(stack[i])) return i;
      if (stop?.has(stack[i])) return -1;
    }
    return -1;
  };
  const reopen = () => {
    if (pending.length === 0) return;
    for (const name of pending) if (stack.length < maxDepth) push(name);
    pending = [];
  };

  let pos = 0;
  const n = s.length;
  while (pos < n) {
    const lt = s.indexOf('<', pos);
    if (lt < 0) break;
    if (lt > pos) reopen();
    pos = lt;
    const c = s[lt + 1];
    if (c === undefined) break;
    if (c === '!' || c === '?' || (c === '/' && !isAlpha(s[lt + 2] ?? ''))) {
      pos = commentEnd(s, lt);
      continue;
    }
    if (!isAlpha(c) && c !== '/') {
      reopen();
      pos = lt + 1;
      continue;
    }
    const end = c === '/';
    const tag = readTag(s, end ? lt + 2 : lt + 1);
    if (!tag) break;
    pos = tag.end;
    const { name } = tag;
    if (end) {
      const left = dropped.get(name) ?? 0;
      if (left > 0) {
        dropped.set(name, left - 1);
        cut.push([lt, tag.end]);
        continue;
      }
      const at = findOpen([name], FORMATTING.has(name) ? null : SCOPE);
      if (at >= 0) popTo(at);
      else {
        const p = pending.lastIndexOf(name);
        if (p >= 0) pending.splice(p, 1);
      }
      continue;
    }
    if (foreign === 0) {
      if (CLOSES_P.has(name)) {
        const p = findOpen(['p'], BUTTON_SCOPE);
        if (p >= 0) popTo(p);
      }
      if (HEADINGS.has(name) && HEADINGS.has(stack[stack.length - 1] ?? '')) popTo(stack.length - 1);
      const implied = IMPLIED[name];
      if (implied) {
        const at = findOpen(implied.targets, implied.stop);
        if (at >= 0) popTo(at);
      }
      if (!CLOSES_P.has(name) && !RAW_TEXT.has(name)) reopen();
    }
    const isVoid = foreign === 0 ? VOID.has(name) : tag.selfClosing;
    const overFormatting = FORMATTING.has(name) && pending.length + formattingOpen >= maxFormatting;
    if (!isVoid && (stack.length >= maxDepth || overFormatting)) {
      dropped.set(name, (dropped.get(name) ?? 0) + 1);
      cut.push([lt, tag.end]);
      continue;
    }
    if (!isVoid) push(name);
    if (foreign === 0 && RAW_TEXT.has(name)) {
      const close = new RegExp('</' + name, 'gi');
      close.lastIndex = pos;
      pos = close.exec(s)?.index ?? n;
    }
  }
  if (cut.length === 0) return html;
  let out = '';
  let from = 0;
  for (const [a, b] of cut) {
    out += s.slice(from, a);
    from = b;
  }
  return out + s.slice(from);
}

// Note HTML in the page: the two conversions between the stored form and the
// editor's form, and the values derived from note HTML.

const ATTACHMENT_ATTR = 'data-attachment-id';
export const IMAGE_PENDING_ALT = 'Bild wird geladen, sobald es synchronisiert ist';

// The attachment a link opens: the one it names, when its address is that
// attachment's address as the program writes it.
export function linkedAttachment(href: string | null, attachmentId: string | null): string | null {
  if (!attachmentId || href === null) return null;
  return href === 'att:' + attachmentId || href === 'att://localhost/' + attachmentId ? attachmentId : null;
}

function parse(html: string): Document {
  return new DOMParser().parseFromString(html, 'text/html');
}

export interface AttachmentUrls {
  // The address an image (and, unless audio is given, an audio element) shows.
  image(id: string): Promise<string>;
  // The address an audio element plays.
  audio?(id: string): Promise<string>;
}

// Stored note HTML to the HTML loaded into the editor: attachment images and
// audio get the addresses of their content.
export async function toDisplayHtml(html: string, urls: AttachmentUrls): Promise<string> {
  if (!html.includes(ATTACHMENT_ATTR)) return html;
  const doc = parse(html);
  const elements = Array.from(doc.body.querySelectorAll(`img[${ATTACHMENT_ATTR}], audio[${ATTACHMENT_ATTR}]`));
  await Promise.all(
    elements.map(async (el) => {
      const id = el.getAttribute(ATTACHMENT_ATTR) ?? '';
      const resolve = el.localName === 'audio' && urls.audio ? urls.audio : urls.image;
      try {
        el.setAttribute('src', await resolve(id));
      } catch {
        el.setAttribute('alt', IMAGE_PENDING_ALT);
      }
    }),
  );
  return doc.body.innerHTML;
}

// The editor's HTML to the stored form: attachment images and audio address
// their attachment as "att:" plus its id, and so do links that address it
// otherwise. A link to anywhere else keeps its address.
export function toStoredHtml(html: string): string {
  if (!html.includes(ATTACHMENT_ATTR)) return html;
  const doc = parse(html);
  for (const el of Array.from(doc.body.querySelectorAll(`[${ATTACHMENT_ATTR}]`))) {
    const id = el.getAttribute(ATTACHMENT_ATTR) ?? '';
    const name = el.localName;
    if (name === 'img' || name === 'audio') el.setAttribute('src', 'att:' + id);
    else if (name === 'a' && linkedAttachment(el.getAttribute('href'), id) !== null) el.setAttribute('href', 'att:' + id);
  }
  return doc.body.innerHTML;
}

// Plain text: a line per block, at most one empty line in a row. Inline
// elements leave no blank where they begin or end ("mit <b>fett</b>."
// reads "mit fett."); every other element leaves a blank, and the end of
// a block a line break.
const TEXT_INLINE = new Set(['a', 'b', 'code', 'del', 'em', 'i', 'label', 'mark', 's', 'span', 'strong', 'sub', 'sup', 'u']);
const TEXT_BREAK_AFTER = new Set(['p', 'li', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'div', 'tr', 'blockquote', 'pre', 'table']);

export function htmlToText(html: string | null | undefined): string {
  if (!html) return '';
  const doc = parse(html);
  for (const el of Array.from(doc.body.querySelectorAll('script, style'))) el.remove();
  for (const el of Array.from(doc.body.querySelectorAll('*'))) {
    const name = el.localName;
    if (name === 'br') el.replaceWith(doc.createTextNode('\n'));
    else if (!TEXT_INLINE.has(name)) {
      el.before(doc.createTextNode(' '));
      el.after(doc.createTextNode(TEXT_BREAK_AFTER.has(name) ? '\n' : ' '));
    }
  }
  const lines = (doc.body.textContent ?? '').split('\n').map((line) => line.replace(/[ \t\u00a0]+/g, ' ').trim());
  return lines.join('\n').replace(/\n{3,}/g, '\n\n').trim();
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => {
    switch (c) {
      case '&':
        return '&amp;';
      case '<':
        return '&lt;';
      case '>':
        return '&gt;';
      case '"':
        return '&quot;';
      default:
        return '&#39;';
    }
  });
}

export const SNIPPET_MAX = 160;

// Whitespace collapsed; longer texts cut at max UTF-16 code units (never
// inside a surrogate pair) and ended with "…".
export function snippetOf(text: string, max: number = SNIPPET_MAX): string {
  const flat = text.replace(/\s+/g, ' ').trim();
  if (flat.length <= max) return flat;
  let end = max;
  const last = flat.charCodeAt(end - 1);
  if (end > 0 && last >= 0xd800 && last <= 0xdbff) end -= 1;
  return flat.slice(0, end).trimEnd() + '…';
}

const XHTML = 'http://www.w3.org/1999/xhtml';

function isTaskItem(el: Element): boolean {
  return el.localName === 'li' && el.namespaceURI === XHTML && el.getAttribute('data-type') === 'taskItem';
}

// Open and done task items, counted as the store counts them: li elements
// whose data-type is "taskItem", done when data-checked is "true".
export function taskCounts(html: string): { open: number; done: number } {
  let all = 0;
  let done = 0;
  if (!html) return { open: 0, done: 0 };
  const stack: ParentNode[] = [parse(html).documentElement];
  while (stack.length > 0) {
    const node = stack.pop()!;
    for (const child of Array.from(node.children)) {
      if (isTaskItem(child)) {
        all += 1;
        if (child.getAttribute('data-checked') === 'true') done += 1;
      }
      stack.push(child);
      // The store's parser keeps the content of a template in the tree.
      if (child instanceof HTMLTemplateElement) stack.push(child.content);
    }
  }
  return { open: all - done, done };
}

const FIRST_IMAGE = /<img[^>]*data-attachment-id="([^"]+)"/;

// The attachment id of the first img tag that carries one, read from the raw text.
export function firstImageId(html: string): string | null {
  const m = FIRST_IMAGE.exec(html);
  return m ? m[1] : null;
}

// Runs of white space that hold a line break come from the layout of HTML
// written elsewhere (the editor writes line breaks only in code blocks).
const LAYOUT_RUN = /[ \t\n\r\f]*[\n\r\f][ \t\n\r\f]*/g;
const LEADING_RUN = /^[ \t\n\r\f]*[\n\r\f][ \t\n\r\f]*/;
const TRAILING_RUN = /[ \t\n\r\f]*[\n\r\f][ \t\n\r\f]*$/;
const BLOCK_ELEMENTS = new Set([
  'address', 'article', 'aside', 'blockquote', 'body', 'br', 'dd', 'div', 'dl', 'dt', 'figcaption', 'figure',
  'footer', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'header', 'hr', 'img', 'label', 'li', 'main', 'nav', 'ol',
  'p', 'pre', 'section', 'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'tr', 'ul',
]); // prettier-ignore

// True when nothing visible stands between the node and the start (or end)
// of its block.
function atBlockEdge(node: Node, start: boolean): boolean {
  let n: Node = node;
  for (;;) {
    const sibling = start ? n.previousSibling : n.nextSibling;
    if (sibling) {
      if (sibling.nodeType === Node.TEXT_NODE) return start && /[ \t\n\r\f]$/.test(sibling.textContent ?? '');
      return sibling instanceof Element && BLOCK_ELEMENTS.has(sibling.localName);
    }
    const parent = n.parentElement;
    if (!parent || BLOCK_ELEMENTS.has(parent.localName)) return true;
    n = parent;
  }
}

// Stored note HTML as the editor reads it: white space inside text stays as
// written (the editor keeps runs of blanks and leading blanks), but runs
// that hold a line break read as one blank, or as none at the edge of a
// block, as a browser shows them. Code blocks keep everything.
export function toEditorInput(html: string): string {
  if (!/[\n\r\f]/.test(html)) return html;
  const doc = parse(html);
  const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
  const texts: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) texts.push(n as Text);
  for (const t of texts) {
    if (!/[\n\r\f]/.test(t.data) || t.parentElement?.closest('pre')) continue;
    let value = t.data;
    if (LEADING_RUN.test(value) && atBlockEdge(t, true)) value = value.replace(LEADING_RUN, '');
    if (TRAILING_RUN.test(value) && atBlockEdge(t, false)) value = value.replace(TRAILING_RUN, '');
    t.data = value.replace(LAYOUT_RUN, ' ');
  }
  return doc.body.innerHTML;
}

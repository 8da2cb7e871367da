// ENEX files: reading them into notes with their resources, ENML to note
// HTML and back, and writing an export file.
import { escapeHtml } from '../note/noteHtml';
import { ALLOWED_SCHEMES, sanitizeNoteHtml, urlScheme } from '../note/sanitize';
import { base64Pieces, decodeBase64, md5Hex } from './bytes';
import { limitMarkup } from './limit';
import {
  attr,
  attrNames,
  characterData,
  children,
  htmlName,
  isText,
  parseBody,
  previousElement,
} from './dom';

export const ENEX_XML_ERROR = 'Die ENEX-Datei ist kein gültiges XML.';

export const ENEX_DOCTYPE = 'http://xml.evernote.com/pub/evernote-export4.dtd';
export const ENML_DOCTYPE = 'http://xml.evernote.com/pub/enml2.dtd';

export interface ParsedResource {
  data: Uint8Array;
  mime: string;
  fileName: string;
  // MD5 of data, 32 lower-case hexadecimal digits.
  hash: string;
}

export interface ParsedEnexNote {
  title: string;
  enml: string;
  tags: string[];
  sourceUrl: string | null;
  reminder: number | null;
  resources: ParsedResource[];
}

// An imported resource as stored: the attachment made of it.
export interface StoredResource {
  id: string;
  name: string;
  mime: string;
}

// Resource hash to the attachment made of it.
export type ResourceMap = ReadonlyMap<string, StoredResource>;

export interface ExportAttachment {
  id: string;
  name: string;
  mime: string;
  hash: string;
  data: Uint8Array;
}

export interface ExportNote {
  title: string;
  content: string;
  createdAt: number;
  updatedAt: number;
  reminderAt?: number | null;
  sourceUrl?: string | null;
  tags: string[];
  attachments: ExportAttachment[];
}

// What the ENML writer needs of an attachment.
export type EnmlAttachments = ReadonlyMap<string, { mime: string; hash: string }>;

// ---------------------------------------------------------------- times

const ENEX_TIME = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/;

// "20261123T175100Z" to milliseconds since the epoch; anything else,
// including dates that do not exist, reads as null.
export function parseEnexTime(text: string | null | undefined): number | null {
  if (text == null) return null;
  const m = ENEX_TIME.exec(text.trim());
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1).map(Number);
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return null;
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  date.setUTCHours(hour, minute, second, 0);
  if (date.getUTCDate() !== day || date.getUTCMonth() !== month - 1) return null;
  return date.getTime();
}

const pad = (n: number, width: number) => String(n).padStart(width, '0');

// Milliseconds to the ENEX time text, milliseconds dropped; null for a time
// outside the years 0 to 9999.
export function formatEnexTime(ms: number): string | null {
  const d = new Date(ms);
  if (!Number.isFinite(d.getTime())) return null;
  const year = d.getUTCFullYear();
  if (year < 0 || year > 9999) return null;
  return (
    pad(year, 4) +
    pad(d.getUTCMonth() + 1, 2) +
    pad(d.getUTCDate(), 2) +
    'T' +
    pad(d.getUTCHours(), 2) +
    pad(d.getUTCMinutes(), 2) +
    pad(d.getUTCSeconds(), 2) +
    'Z'
  );
}

// ---------------------------------------------------------------- reading

let parserErrorNs: string | null | undefined;

// The namespace in which this browser's XML parser reports errors.
function errorNamespace(): string | null {
  if (parserErrorNs === undefined) {
    const bad = new DOMParser().parseFromString('<', 'application/xml');
    parserErrorNs = bad.getElementsByTagName('parsererror')[0]?.namespaceURI ?? null;
  }
  return parserErrorNs;
}

function parseXml(text: string): Document {
  let doc: Document;
  try {
    doc = new DOMParser().parseFromString(text, 'application/xml');
  } catch {
    throw new Error(ENEX_XML_ERROR);
  }
  const ns = errorNamespace();
  const errors = ns === null ? doc.getElementsByTagName('parsererror') : doc.getElementsByTagNameNS(ns, 'parsererror');
  if (errors.length > 0 || !doc.documentElement) throw new Error(ENEX_XML_ERROR);
  return doc;
}

function firstText(el: Element, name: string): string | null {
  const found = el.getElementsByTagName(name)[0];
  return found ? (found.textContent ?? '') : null;
}

function parseResource(el: Element): ParsedResource {
  const data = decodeBase64(firstText(el, 'data') ?? '');
  return {
    data,
    mime: firstText(el, 'mime')?.trim() || 'application/octet-stream',
    fileName: firstText(el, 'file-name')?.trim() ?? '',
    hash: md5Hex(data),
  };
}

// Every note of the ENEX text, in document order, its resources decoded.
// Fails on broken XML and on invalid Base64 (the browser's error).
export function parseEnex(text: string): ParsedEnexNote[] {
  const doc = parseXml(text);
  const notes: ParsedEnexNote[] = [];
  for (const note of Array.from(doc.getElementsByTagName('note'))) {
    const reminder = firstText(note, 'reminder-time');
    notes.push({
      title: firstText(note, 'title')?.trim() ?? '',
      enml: firstText(note, 'content') ?? '',
      tags: Array.from(note.getElementsByTagName('tag'))
        .map((t) => (t.textContent ?? '').trim())
        .filter((t) => t !== ''),
      sourceUrl: firstText(note, 'source-url')?.trim() || null,
      reminder: reminder === null ? null : parseEnexTime(reminder),
      resources: Array.from(note.getElementsByTagName('resource')).map(parseResource),
    });
  }
  return notes;
}

// ---------------------------------------------------------------- ENML to note HTML

// Replaces each match of `start` that has a match of `end` after it:
// `replace` gets the start match and the text up to the end match, both
// of which go. A start without an end after it ends the work, as no later
// start has one either; so every character is looked at a bounded number
// of times, whatever the text.
function replaceUntil(
  text: string,
  start: RegExp,
  end: RegExp,
  replace: (m: RegExpExecArray, between: string) => string,
): string {
  let out = '';
  let pos = 0;
  for (;;) {
    start.lastIndex = pos;
    const m = start.exec(text);
    if (!m) break;
    end.lastIndex = m.index + m[0].length;
    const e = end.exec(text);
    if (!e) break;
    out += text.slice(pos, m.index) + replace(m, text.slice(m.index + m[0].length, e.index));
    pos = e.index + e[0].length;
  }
  return out + text.slice(pos);
}

// The attribute part of a tag is matched up to its ">" without crossing a
// "<", so no pattern scans past the next tag.
const TODO_TAG = String.raw`<en-todo(?=[\s/>])([^<>]*)>(?:</en-todo>)?`;
const TODO_LINE = new RegExp(String.raw`<div(?:\s[^<>]*)?>\s*` + TODO_TAG, 'gi');
const TODO = new RegExp(TODO_TAG, 'gi');
// A media tag alone in a paragraph (the paragraph's start tag, then the
// media's attributes), or anywhere else (its attributes).
const MEDIA =
  /(<p(?:\s[^<>]*)?>)\s*<en-media(?=[\s/>])([^<>]*)>(?:<\/en-media>)?\s*<\/p>|<en-media(?=[\s/>])([^<>]*)>(?:<\/en-media>)?/gi;
const EN_NOTE_TAG = /<\/?en-note(?=[\s/>])[^<>]*>/gi;

// True when the tag's attributes hold checked="true" exactly.
function isChecked(attributes: string): boolean {
  const at = attributes.search(/(?:^|\s)checked="/i);
  if (at < 0) return false;
  const from = attributes.indexOf('"', at) + 1;
  const to = attributes.indexOf('"', from);
  return to >= 0 && attributes.slice(from, to) === 'true';
}

// A file link is a paragraph of its own; `alone` when the media stood alone
// in a paragraph, whose place the link then takes.
function mediaHtml(attributes: string, map: ResourceMap, alone: boolean): string {
  const hash = /(?:^|\s)hash="([0-9a-fA-F]+)"/.exec(attributes);
  const stored = hash ? map.get(hash[1].toLowerCase()) : undefined;
  if (!stored) return '';
  const id = escapeHtml(stored.id);
  const name = escapeHtml(stored.name);
  if (stored.mime.startsWith('image/')) {
    return `<img src="att:${id}" data-attachment-id="${id}" alt="${name}">`;
  }
  const link = `<a href="att:${id}" data-attachment-id="${id}" data-type="attachment">📎 ${name}</a>`;
  return alone ? link : `<p>${link}</p>`;
}

// Checkbox lines become task items; lines that follow one another with only
// white space between share one list (a list before them stays apart).
function todoLines(html: string): string {
  const end = /<\/div>/gi;
  let out = '';
  let pos = 0;
  let open = false;
  for (;;) {
    TODO_LINE.lastIndex = pos;
    const m = TODO_LINE.exec(html);
    if (!m) break;
    end.lastIndex = m.index + m[0].length;
    const e = end.exec(html);
    if (!e) break; // no later line has an end either
    const gap = html.slice(pos, m.index);
    if (!open || /\S/.test(gap)) {
      if (open) out += '</ul>';
      out += gap + '<ul data-type="taskList">';
      open = true;
    }
    const rest = html.slice(m.index + m[0].length, e.index);
    out += `<li data-type="taskItem" data-checked="${isChecked(m[1])}"><p>${rest}</p></li>`;
    pos = e.index + e[0].length;
  }
  return out + (open ? '</ul>' : '') + html.slice(pos);
}

// The ENML rewritten into note markup, before sanitising.
export function enmlMarkup(enml: string, map: ResourceMap): string {
  let html = replaceUntil(enml, /<\?xml/gi, /\?>/g, () => '');
  html = replaceUntil(html, /<!DOCTYPE/gi, />/g, () => '');
  html = html.replace(EN_NOTE_TAG, '');
  html = todoLines(html);
  html = html.replace(TODO, (_m, attributes: string) => (isChecked(attributes) ? '☑ ' : '☐ '));
  return html.replace(MEDIA, (_m, paragraph: string | undefined, alone: string, attributes: string) =>
    paragraph === undefined ? mediaHtml(attributes, map, false) : paragraph + mediaHtml(alone, map, true) + '</p>',
  );
}

export function enmlToNoteHtml(enml: string, map: ResourceMap): string {
  return sanitizeNoteHtml(limitMarkup(enmlMarkup(enml, map)));
}

// ---------------------------------------------------------------- note HTML to ENML

const ENML_ELEMENTS = new Set([
  'a', 'abbr', 'acronym', 'address', 'b', 'bdo', 'big', 'blockquote', 'br', 'caption', 'center', 'cite',
  'code', 'col', 'colgroup', 'dd', 'del', 'dfn', 'div', 'dl', 'dt', 'em', 'font', 'h1', 'h2', 'h3', 'h4',
  'h5', 'h6', 'hr', 'i', 'img', 'ins', 'kbd', 'li', 'ol', 'p', 'pre', 'q', 's', 'samp', 'small', 'span',
  'strike', 'strong', 'sub', 'sup', 'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'tr', 'tt', 'u', 'ul',
  'var',
]); // prettier-ignore

const ENML_VOID = new Set(['br', 'hr', 'img', 'col']);

// Elements that go with everything inside them.
const ENML_DROPPED = new Set([
  'script', 'style', 'template', 'title', 'head', 'iframe', 'object', 'embed', 'video',
  'select', 'textarea', 'canvas', 'frameset', 'noembed',
]); // prettier-ignore

const ENML_COMMON_ATTRIBUTES = ['style', 'title', 'lang', 'dir'];
const CELL_ATTRIBUTES = ['align', 'valign', 'char', 'charoff', 'bgcolor'];
const TD_ATTRIBUTES = [...CELL_ATTRIBUTES, 'colspan', 'rowspan', 'width', 'height', 'nowrap', 'abbr', 'axis', 'headers', 'scope'];
const COL_ATTRIBUTES = ['span', 'width', 'align', 'valign', 'char', 'charoff'];

const ENML_ATTRIBUTES: Readonly<Record<string, readonly string[]>> = {
  a: ['href', 'name', 'rel', 'rev', 'target', 'hreflang', 'type', 'charset'],
  img: ['src', 'alt', 'width', 'height', 'align', 'border', 'hspace', 'vspace', 'longdesc'],
  table: ['border', 'cellpadding', 'cellspacing', 'width', 'bgcolor', 'summary', 'frame', 'rules', 'align'],
  td: TD_ATTRIBUTES,
  th: TD_ATTRIBUTES,
  tr: CELL_ATTRIBUTES,
  tbody: CELL_ATTRIBUTES,
  thead: CELL_ATTRIBUTES,
  tfoot: CELL_ATTRIBUTES,
  col: COL_ATTRIBUTES,
  colgroup: COL_ATTRIBUTES,
  ol: ['start', 'type', 'compact'],
  ul: ['type', 'compact'],
  li: ['type', 'value'],
  font: ['color', 'face', 'size'],
  hr: ['align', 'noshade', 'size', 'width'],
  blockquote: ['cite'],
  q: ['cite'],
  del: ['cite', 'datetime'],
  ins: ['cite', 'datetime'],
  p: ['align'],
  div: ['align'],
  h1: ['align'], h2: ['align'], h3: ['align'], h4: ['align'], h5: ['align'], h6: ['align'],
  br: ['clear'],
  pre: ['width'],
  caption: ['align'],
  dl: ['compact'],
}; // prettier-ignore

// How a highlight mark is written: ENML has no mark element. The colour is
// the one the page's style gives marks; the program's writer uses the same.
export const HIGHLIGHT_STYLE = 'background-color:#ffe58f;';

// Characters that XML 1.0 does not allow, lone surrogates included.
// eslint-disable-next-line no-control-regex
const NOT_XML = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

export function xmlSafe(text: string): string {
  return text.replace(NOT_XML, '\ufffd');
}

function xmlText(text: string): string {
  return xmlSafe(text).replace(/[&<>\u00a0]/g, (c) =>
    c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : '&#160;',
  );
}

function xmlAttribute(text: string): string {
  return xmlSafe(text).replace(/[&<>"\u00a0]/g, (c) =>
    c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : c === '"' ? '&quot;' : '&#160;',
  );
}

function enmlStartTag(el: Element, name: string): string {
  let tag = '<' + name;
  for (const attribute of attrNames(el)) {
    if (!ENML_COMMON_ATTRIBUTES.includes(attribute) && !ENML_ATTRIBUTES[name]?.includes(attribute)) continue;
    const value = attr(el, attribute) ?? '';
    if ((attribute === 'href' || attribute === 'src') && !urlAllowed(value)) continue;
    tag += ' ' + attribute + '="' + xmlAttribute(value) + '"';
  }
  return tag + (ENML_VOID.has(name) ? '/>' : '>');
}

function urlAllowed(value: string): boolean {
  const scheme = urlScheme(value);
  return scheme === null || ALLOWED_SCHEMES.includes(scheme);
}

// A task item being written: where its text starts in the output, and the
// task lists nested in it, which are written after it (ENML has no nested
// task boxes).
interface TaskItem {
  start: number;
  after: Node[];
}

type Work =
  | { node: Node; item: TaskItem | null }
  | { literal: string }
  | { open: string; item: TaskItem }
  | { close: TaskItem };

// The attachment that an image, link or audio element shows: its
// data-attachment-id, else the id of an "att:" address.
function attachmentOf(el: Element, name: string): string | null {
  if (name !== 'img' && name !== 'a' && name !== 'audio') return null;
  const id = attr(el, 'data-attachment-id');
  if (id) return id;
  const url = attr(el, name === 'a' ? 'href' : 'src') ?? '';
  return url.startsWith('att:') && url.length > 4 ? url.slice(4) : null;
}

function isTaskList(el: Element, name: string): boolean {
  return name === 'ul' && attr(el, 'data-type') === 'taskList';
}

// Note HTML to the body of an en-note element: task lists become en-todo
// lines, attachments en-media elements (their hash from the note's
// attachments; one that is not among them is left out), highlights spans,
// and everything outside ENML is unwrapped or left out. The result is
// well-formed XML for any input.
export function noteHtmlToEnml(html: string, attachments: EnmlAttachments): string {
  const out: string[] = [];
  const work: Work[] = [];
  const pushChildren = (node: Node, item: TaskItem | null) => {
    const kids = children(node);
    for (let i = kids.length - 1; i >= 0; i--) work.push({ node: kids[i], item });
  };
  pushChildren(parseBody(html), null);

  while (work.length > 0) {
    const w = work.pop()!;
    if ('literal' in w) {
      out.push(w.literal);
      continue;
    }
    if ('open' in w) {
      out.push(w.open);
      w.item.start = out.length;
      continue;
    }
    if ('close' in w) {
      const text = out.splice(w.close.start).join('').trim();
      out.push(text, '</div>');
      for (let i = w.close.after.length - 1; i >= 0; i--) work.push({ node: w.close.after[i], item: null });
      continue;
    }
    const { node, item } = w;
    if (isText(node)) {
      out.push(xmlText(characterData(node)));
      continue;
    }
    const name = htmlName(node);
    if (name === null) continue; // comments, foreign content
    const el = node as Element;
    if (ENML_DROPPED.has(name)) continue;

    if (item && (name === 'ul' || name === 'ol')) {
      // Lists inside a task item follow its line.
      item.after.push(el);
      continue;
    }
    if (isTaskList(el, name)) {
      if (item) {
        item.after.push(el);
        continue;
      }
      const items = children(el).filter((c) => htmlName(c) === 'li');
      for (let i = items.length - 1; i >= 0; i--) {
        const li = items[i] as Element;
        const checked = attr(li, 'data-checked');
        const task: TaskItem = { start: 0, after: [] };
        const isTask = checked === 'true' || checked === 'false' || attr(li, 'data-type') === 'taskItem';
        work.push({ close: task });
        pushChildren(li, task);
        work.push({ open: isTask ? `<div><en-todo checked="${checked === 'true'}"/>` : '<div>', item: task });
      }
      continue;
    }

    const attachmentId = attachmentOf(el, name);
    if (attachmentId !== null) {
      const att = attachments.get(attachmentId);
      if (att) out.push(`<en-media type="${xmlAttribute(att.mime)}" hash="${xmlAttribute(att.hash)}"/>`);
      // A link to an attachment that is gone keeps its text.
      else if (name === 'a') pushChildren(el, item);
      continue;
    }
    if (name === 'audio') continue;

    if (item) {
      // The editor's check box and the blocks around the item's text.
      if (name === 'label' || name === 'input') continue;
      if (name === 'p' || name === 'div') {
        const before = previousElement(el);
        const prev = before ? htmlName(before) : null;
        if (prev === 'p' || prev === 'div') out.push('<br/>');
        pushChildren(el, item);
        continue;
      }
    }
    if (name === 'input') {
      if ((attr(el, 'type') ?? '').toLowerCase() === 'checkbox') {
        out.push(`<en-todo checked="${attr(el, 'checked') !== null}"/>`);
      }
      continue;
    }
    if (name === 'mark') {
      out.push(`<span style="${HIGHLIGHT_STYLE}${xmlAttribute(attr(el, 'style') ?? '')}">`);
      work.push({ literal: '</span>' });
      pushChildren(el, item);
      continue;
    }
    if (!ENML_ELEMENTS.has(name)) {
      pushChildren(el, item);
      continue;
    }
    out.push(enmlStartTag(el, name));
    if (ENML_VOID.has(name)) continue;
    work.push({ literal: '</' + name + '>' });
    pushChildren(el, item);
  }
  return out.join('');
}

// ---------------------------------------------------------------- writing

// A time that the format cannot hold is written as the epoch.
function enexTimeElement(name: string, ms: number): string {
  return `<${name}>${formatEnexTime(ms) ?? '19700101T000000Z'}</${name}>`;
}

// A field of the note (title, tag, address, MIME type, file name) as the
// format writes it: & < > and the double quote escaped, all else as it is.
function escapeXml(text: string): string {
  return xmlSafe(text).replace(/[&<>"]/g, (c) =>
    c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : '&quot;',
  );
}

// The notes with their attachments as an ENEX file, built from pieces so
// that no single string holds the whole file.
export function buildEnex(notes: readonly ExportNote[], now: number = Date.now()): Blob {
  const parts: BlobPart[] = [
    '<?xml version="1.0" encoding="UTF-8"?>\n',
    `<!DOCTYPE en-export SYSTEM "${ENEX_DOCTYPE}">\n`,
    `<en-export export-date="${formatEnexTime(now) ?? ''}" application="Pelvarix" version="1.0">\n`,
  ];
  for (const note of notes) {
    const byId = new Map(note.attachments.map((a) => [a.id, a] as const));
    const inner =
      '<?xml version="1.0" encoding="UTF-8"?>' +
      `<!DOCTYPE en-note SYSTEM "${ENML_DOCTYPE}">` +
      '<en-note>' +
      noteHtmlToEnml(note.content ?? '', byId) +
      '</en-note>';
    parts.push(
      '<note><title>' + escapeXml(note.title ?? '') + '</title>',
      '<content><![CDATA[' + inner.split(']]>').join(']]]]><![CDATA[>') + ']]></content>',
      enexTimeElement('created', note.createdAt) + enexTimeElement('updated', note.updatedAt),
    );
    for (const tag of note.tags) parts.push('<tag>' + escapeXml(tag) + '</tag>');
    let attributes = '<note-attributes>';
    if (note.sourceUrl) attributes += '<source-url>' + escapeXml(note.sourceUrl) + '</source-url>';
    if (note.reminderAt) attributes += enexTimeElement('reminder-time', note.reminderAt);
    parts.push(attributes + '</note-attributes>');
    for (const att of note.attachments) {
      parts.push('<resource><data encoding="base64">');
      for (const piece of base64Pieces(att.data)) parts.push(piece);
      parts.push(
        '</data><mime>' +
          escapeXml(att.mime) +
          '</mime><resource-attributes><file-name>' +
          escapeXml(att.name) +
          '</file-name></resource-attributes></resource>',
      );
    }
    parts.push('</note>\n');
  }
  parts.push('</en-export>\n');
  return new Blob(parts, { type: 'application/xml' });
}

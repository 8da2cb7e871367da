// Reading parsed HTML through the prototypes' own getters, so that elements
// named like DOM properties (form controls inside a form) change nothing.

import { limitMarkup } from './limit';

function getter<T>(proto: object, name: string): (node: Node) => T {
  const get = Object.getOwnPropertyDescriptor(proto, name)?.get;
  if (!get) throw new Error('no getter ' + name);
  return (node) => get.call(node) as T;
}

export const XHTML_NS = 'http://www.w3.org/1999/xhtml';

export const nodeType = getter<number>(Node.prototype, 'nodeType');
export const localName = getter<string>(Element.prototype, 'localName');
export const namespaceURI = getter<string | null>(Element.prototype, 'namespaceURI');
export const characterData = getter<string>(CharacterData.prototype, 'data');
export const textContent = getter<string | null>(Node.prototype, 'textContent');
const firstChild = getter<Node | null>(Node.prototype, 'firstChild');
const nextSibling = getter<Node | null>(Node.prototype, 'nextSibling');
const previousSibling = getter<Node | null>(Node.prototype, 'previousSibling');
const parentNode = getter<Node | null>(Node.prototype, 'parentNode');

export function attr(el: Element, name: string): string | null {
  return Element.prototype.getAttribute.call(el, name);
}

export function attrNames(el: Element): string[] {
  return Element.prototype.getAttributeNames.call(el);
}

export function children(node: Node): Node[] {
  const list: Node[] = [];
  for (let c = firstChild(node); c; c = nextSibling(c)) list.push(c);
  return list;
}

export function isElement(node: Node): node is Element {
  return nodeType(node) === Node.ELEMENT_NODE;
}

export function isText(node: Node): node is CharacterData {
  const type = nodeType(node);
  return type === Node.TEXT_NODE || type === Node.CDATA_SECTION_NODE;
}

// The HTML element's name, or null for anything else.
export function htmlName(node: Node): string | null {
  return isElement(node) && namespaceURI(node) === XHTML_NS ? localName(node) : null;
}

export function parentHtmlName(node: Node): string | null {
  const parent = parentNode(node);
  return parent ? htmlName(parent) : null;
}

export function previousElement(node: Node): Element | null {
  for (let s = previousSibling(node); s; s = previousSibling(s)) if (isElement(s)) return s;
  return null;
}

// The body of an HTML text parsed as a document (an inert one: nothing in it
// loads or runs), its markup bounded first.
const documentBody = getter<HTMLElement | null>(Document.prototype, 'body');
const documentElement = getter<Element>(Document.prototype, 'documentElement');

const documentTitle = getter<string>(Document.prototype, 'title');

export function parseHtmlDocument(html: string): Document {
  return new DOMParser().parseFromString(limitMarkup(html), 'text/html');
}

// The document's title text and its body element (null in a frameset).
export function titleAndBody(doc: Document): { title: string; body: Element | null } {
  const body = documentBody(doc);
  return { title: documentTitle(doc), body: body && htmlName(body) === 'body' ? body : null };
}

export function parseBody(html: string): Node {
  const doc = new DOMParser().parseFromString(limitMarkup(html), 'text/html');
  return documentBody(doc) ?? documentElement(doc);
}

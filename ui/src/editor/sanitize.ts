// The page's HTML sanitiser for note HTML.
import DOMPurify, { type Config } from 'dompurify';

// One of http, https, mailto, tel, att, note, data and blob, or no scheme.
export const ALLOWED_URI = /^(?:(?:https?|mailto|tel|att|note|data|blob):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;

export const SANITIZE_CONFIG: Config = {
  ADD_ATTR: [
    'data-type',
    'data-checked',
    'data-attachment-id',
    'data-due',
    'data-priority',
    'data-note-id',
    'target',
    'colwidth',
    'controls',
  ],
  ADD_TAGS: ['audio'],
  // script, style and iframe go with their content; form, object and embed
  // leave their content to their parent.
  FORBID_TAGS: ['style', 'script', 'iframe', 'form', 'object', 'embed'],
  ALLOWED_URI_REGEXP: ALLOWED_URI,
};

// Web links open outside the program, without a referrer.
DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.nodeName !== 'A') return;
  const href = node.getAttribute('href');
  if (href !== null && href.startsWith('http')) {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

export function sanitizeNoteHtml(html: string): string {
  return DOMPurify.sanitize(html, SANITIZE_CONFIG) as string;
}

// Task items of note HTML outside the editor: listing them and changing one.
import { validDue } from './due';

export interface TaskEntry {
  noteId: string;
  noteTitle: string;
  notebookId: string;
  index: number;
  text: string;
  checked: boolean;
  due: string | null;
  priority: 'high' | null;
}

export interface TaskChanges {
  checked?: boolean;
  // A due value, or '' to remove it.
  due?: string;
  // "high", or '' to remove it.
  priority?: string;
}

export interface TaskNoteLike {
  id: string;
  title: string;
  notebookId: string;
  content: string;
}

function parse(html: string): Document {
  return new DOMParser().parseFromString(html, 'text/html');
}

function taskItems(doc: Document): Element[] {
  return Array.from(doc.body.querySelectorAll('li[data-type="taskItem"]'));
}

// The item's own text: nested lists left out, white space collapsed.
export function taskText(item: Element): string {
  const copy = item.cloneNode(true) as Element;
  for (const list of Array.from(copy.querySelectorAll('ul, ol'))) list.remove();
  return (copy.textContent ?? '').replace(/\s+/g, ' ').trim();
}

export function extractTasks(note: TaskNoteLike): TaskEntry[] {
  return taskItems(parse(note.content ?? '')).map((item, index) => ({
    noteId: note.id,
    noteTitle: note.title,
    notebookId: note.notebookId,
    index,
    text: taskText(item),
    checked: item.getAttribute('data-checked') === 'true',
    due: validDue(item.getAttribute('data-due')),
    priority: item.getAttribute('data-priority') === 'high' ? 'high' : null,
  }));
}

export function setTaskInHtml(html: string, index: number, changes: TaskChanges): string {
  const doc = parse(html);
  const item = taskItems(doc)[index];
  if (!item) return html;
  if (changes.checked !== undefined) item.setAttribute('data-checked', changes.checked ? 'true' : 'false');
  if (changes.due !== undefined) {
    if (changes.due) item.setAttribute('data-due', changes.due);
    else item.removeAttribute('data-due');
  }
  if (changes.priority !== undefined) {
    if (changes.priority) item.setAttribute('data-priority', changes.priority);
    else item.removeAttribute('data-priority');
  }
  return doc.body.innerHTML;
}

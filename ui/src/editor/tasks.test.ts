import { describe, expect, it } from 'vitest';
import { extractTasks, setTaskInHtml } from './tasks';

const note = (content: string) => ({ id: 'n1', title: 'Liste', notebookId: 'b1', content });

const NESTED =
  '<ul data-type="taskList">' +
  '<li data-type="taskItem" data-checked="false" data-due="2026-03-01T09:00" data-priority="high"><label><input type="checkbox"><span></span></label><div><p>A  eins</p>' +
  '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><div><p>B</p></div></li></ul></div></li>' +
  '<li data-type="taskItem" data-checked="" data-due="2026-3-1"><div><p>C</p></div></li>' +
  '<li data-type="taskItem" data-checked="false"><div><p></p></div></li>' +
  '</ul>';

describe('extractTasks', () => {
  it('lists every task item in document order, nested items after their parent', () => {
    expect(extractTasks(note(NESTED))).toEqual([
      { noteId: 'n1', noteTitle: 'Liste', notebookId: 'b1', index: 0, text: 'A eins', checked: false, due: '2026-03-01T09:00', priority: 'high' },
      { noteId: 'n1', noteTitle: 'Liste', notebookId: 'b1', index: 1, text: 'B', checked: true, due: null, priority: null },
      { noteId: 'n1', noteTitle: 'Liste', notebookId: 'b1', index: 2, text: 'C', checked: false, due: null, priority: null },
      { noteId: 'n1', noteTitle: 'Liste', notebookId: 'b1', index: 3, text: '', checked: false, due: null, priority: null },
    ]);
  });

  it('finds nothing in a note without tasks', () => {
    expect(extractTasks(note('<p>x</p><ul><li>y</li></ul>'))).toEqual([]);
    expect(extractTasks(note(''))).toEqual([]);
  });

  it('reads priority and due values strictly', () => {
    const tasks = extractTasks(
      note('<ul><li data-type="taskItem" data-priority="HIGH" data-due="2026-02-30">x</li><li data-type="taskItem" data-due="2026-02-28">y</li></ul>'),
    );
    expect(tasks.map((t) => [t.priority, t.due])).toEqual([
      [null, null],
      [null, '2026-02-28'],
    ]);
  });
});

describe('setTaskInHtml', () => {
  it('changes only the given fields of the item at the index', () => {
    const out = setTaskInHtml(NESTED, 1, { checked: false, due: '2026-05-01', priority: 'high' });
    const tasks = extractTasks(note(out));
    expect(tasks[1]).toMatchObject({ text: 'B', checked: false, due: '2026-05-01', priority: 'high' });
    expect(tasks[0]).toMatchObject({ checked: false, due: '2026-03-01T09:00', priority: 'high' });
  });

  it('removes due and priority for empty values and leaves absent fields alone', () => {
    const out = setTaskInHtml(NESTED, 0, { due: '', priority: '' });
    const tasks = extractTasks(note(out));
    expect(tasks[0]).toMatchObject({ checked: false, due: null, priority: null });
    expect(out).not.toContain('data-due="2026-03-01T09:00"');
    const checked = setTaskInHtml(NESTED, 0, { checked: true });
    expect(extractTasks(note(checked))[0]).toMatchObject({ checked: true, due: '2026-03-01T09:00', priority: 'high' });
  });

  it('keeps the markup of the item as it was', () => {
    const out = setTaskInHtml(NESTED, 0, { checked: true });
    expect(out).toBe(NESTED.replace('data-checked="false"', 'data-checked="true"'));
  });

  it('returns the input unchanged for an index past the last item', () => {
    const three =
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="false">a</li><li data-type="taskItem" data-checked="false">b</li><li data-type="taskItem" data-checked="false">c</li></ul>';
    expect(setTaskInHtml(three, 3, { checked: true })).toBe(three);
    expect(setTaskInHtml(three, -1, { checked: true })).toBe(three);
  });
});

// The pane's own keys: Ctrl+Shift+C (Cmd on a Mac) toggles a task list in
// the text, Enter or Down in the title moves to the start of the text.

type Keys = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'>;

export function isTaskListKey(e: Keys): boolean {
  return (e.ctrlKey || e.metaKey) && e.shiftKey && !e.altKey && e.key.toLowerCase() === 'c';
}

export function leavesTitle(e: Pick<Keys, 'key' | 'shiftKey'>): boolean {
  return e.key === 'Enter' || (e.key === 'ArrowDown' && !e.shiftKey);
}

import { describe, expect, it } from 'vitest';
import { isTaskListKey, leavesTitle } from './keys';

describe('isTaskListKey', () => {
  const keys = { ctrlKey: false, metaKey: false, shiftKey: false, altKey: false };
  const table: { name: string; key: string; mods: Partial<typeof keys>; want: boolean }[] = [
    { name: 'Ctrl+Shift+C', key: 'C', mods: { ctrlKey: true, shiftKey: true }, want: true },
    { name: 'Ctrl+Shift+c (caps lock)', key: 'c', mods: { ctrlKey: true, shiftKey: true }, want: true },
    { name: 'Cmd+Shift+C', key: 'C', mods: { metaKey: true, shiftKey: true }, want: true },
    { name: 'Ctrl+C', key: 'c', mods: { ctrlKey: true }, want: false },
    { name: 'Shift+C', key: 'C', mods: { shiftKey: true }, want: false },
    { name: 'Ctrl+Alt+Shift+C', key: 'C', mods: { ctrlKey: true, shiftKey: true, altKey: true }, want: false },
    { name: 'Ctrl+Shift+V', key: 'V', mods: { ctrlKey: true, shiftKey: true }, want: false },
  ];
  for (const c of table) {
    it(c.name, () => {
      expect(isTaskListKey({ ...keys, ...c.mods, key: c.key })).toBe(c.want);
    });
  }
});

describe('leavesTitle', () => {
  const table: { key: string; shiftKey: boolean; want: boolean }[] = [
    { key: 'Enter', shiftKey: false, want: true },
    { key: 'Enter', shiftKey: true, want: true },
    { key: 'ArrowDown', shiftKey: false, want: true },
    { key: 'ArrowDown', shiftKey: true, want: false },
    { key: 'ArrowUp', shiftKey: false, want: false },
    { key: 'Tab', shiftKey: false, want: false },
  ];
  for (const c of table) {
    it(`${c.shiftKey ? 'Shift+' : ''}${c.key}`, () => {
      expect(leavesTitle(c)).toBe(c.want);
    });
  }
});

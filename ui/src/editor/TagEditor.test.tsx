import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Tag } from '../api/types';
import { tagNameFromInput, TagEditor, tagSuggestions } from './TagEditor';

const tag = (id: string, name: string): Tag => ({ id, name, parentId: null, createdAt: 0, updatedAt: 0, deleted: false });

const TAGS = [
  tag('t1', 'Projekt'),
  tag('t2', 'Privat'),
  tag('t3', 'Projektplan'),
  tag('t4', 'Reise'),
  tag('t5', 'pro1'),
  tag('t6', 'pro2'),
  tag('t7', 'pro3'),
  tag('t8', 'pro4'),
  tag('t9', 'pro5'),
];

afterEach(cleanup);

function setup(tagIds: string[], disabled = false) {
  const onChange = vi.fn();
  const onAdd = vi.fn();
  const view = render(<TagEditor note={{ id: 'n1', tagIds }} lib={{ tags: TAGS }} disabled={disabled} onChange={onChange} onAdd={onAdd} />);
  const input = () => screen.getByRole('textbox', { name: 'Tag hinzufügen' }) as HTMLInputElement;
  return { onChange, onAdd, view, input };
}

const type = (input: HTMLInputElement, value: string) => act(() => fireEvent.change(input, { target: { value } }));

describe('tagNameFromInput', () => {
  it('trims, drops one leading # and one trailing comma', () => {
    expect(tagNameFromInput('  #Projekt, ')).toBe('Projekt');
    expect(tagNameFromInput('##a,,')).toBe('#a,');
    expect(tagNameFromInput(' # b ,')).toBe('b');
    expect(tagNameFromInput('#')).toBe('');
    expect(tagNameFromInput(' , ')).toBe('');
  });
});

describe('tagSuggestions', () => {
  it('offers at most 6 tags not on the note whose name contains the text', () => {
    expect(tagSuggestions(TAGS, [], '  PRO ').map((t) => t.name)).toEqual(['Projekt', 'Projektplan', 'pro1', 'pro2', 'pro3', 'pro4']);
    expect(tagSuggestions(TAGS, ['t1'], '#proj').map((t) => t.name)).toEqual(['Projektplan']);
    expect(tagSuggestions(TAGS, [], '')).toEqual([]);
    expect(tagSuggestions(TAGS, [], '   ')).toEqual([]);
  });
});

describe('TagEditor', () => {
  it('shows the note tags the library knows, in the note order, with remove buttons', () => {
    const { onChange } = setup(['t4', 'gone', 't1']);
    expect(Array.from(document.querySelectorAll('.tag-chip')).map((c) => c.textContent)).toEqual(['Reise', 'Projekt']);
    act(() => fireEvent.click(screen.getByRole('button', { name: 'Tag Reise entfernen' })));
    expect(onChange).toHaveBeenCalledWith(['gone', 't1']);
  });

  it('shows the placeholder only while no chip is shown', () => {
    const { input } = setup([]);
    expect(input().placeholder).toBe('Tag hinzufügen');
    cleanup();
    const other = setup(['t1']);
    expect(other.input().placeholder).toBe('');
  });

  it('adds a tag typed with # and a comma and empties the input', () => {
    const { input, onAdd } = setup([]);
    type(input(), '#Neu');
    expect(onAdd).not.toHaveBeenCalled();
    type(input(), '#Neu,');
    expect(onAdd).toHaveBeenCalledWith('Neu');
    expect(input().value).toBe('');
  });

  it('adds the typed text on Enter and the first suggestion on Ctrl+Enter', () => {
    const { input, onAdd } = setup(['t1']);
    type(input(), 'proj');
    const enter = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
    act(() => {
      input().dispatchEvent(enter);
    });
    expect(enter.defaultPrevented).toBe(true);
    expect(onAdd).toHaveBeenLastCalledWith('proj');
    expect(input().value).toBe('');
    type(input(), 'proj');
    act(() => {
      fireEvent.keyDown(input(), { key: 'Enter', ctrlKey: true });
    });
    expect(onAdd).toHaveBeenLastCalledWith('Projektplan');
    // Without suggestions Ctrl+Enter adds the text itself.
    type(input(), 'xyz');
    act(() => {
      fireEvent.keyDown(input(), { key: 'Enter', ctrlKey: true });
    });
    expect(onAdd).toHaveBeenLastCalledWith('xyz');
    // Enter on an empty input adds nothing.
    act(() => {
      fireEvent.keyDown(input(), { key: 'Enter' });
    });
    expect(onAdd).toHaveBeenCalledTimes(3);
  });

  it('adds the first suggestion on Tab', () => {
    const { input, onAdd } = setup([]);
    type(input(), 'reis');
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    act(() => {
      input().dispatchEvent(tab);
    });
    expect(tab.defaultPrevented).toBe(true);
    expect(onAdd).toHaveBeenCalledWith('Reise');
    // Without a suggestion Tab leaves the input as usual.
    type(input(), 'zzz');
    const plain = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    act(() => {
      input().dispatchEvent(plain);
    });
    expect(plain.defaultPrevented).toBe(false);
    expect(onAdd).toHaveBeenCalledTimes(1);
  });

  it('lists suggestions as buttons that commit on mouse-down', () => {
    const { input, onAdd } = setup(['t3']);
    type(input(), 'pro');
    const names = Array.from(document.querySelectorAll('.tag-suggestion')).map((b) => b.textContent);
    expect(names).toEqual(['#Projekt', '#pro1', '#pro2', '#pro3', '#pro4', '#pro5']);
    const down = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    act(() => {
      screen.getByRole('button', { name: '#pro2' }).dispatchEvent(down);
    });
    expect(down.defaultPrevented).toBe(true);
    expect(onAdd).toHaveBeenCalledWith('pro2');
    expect(document.querySelectorAll('.tag-suggestion')).toHaveLength(0);
  });

  it('removes the last tag on Backspace in the empty input', () => {
    const { input, onChange } = setup(['t1', 't2']);
    type(input(), 'a');
    act(() => {
      fireEvent.keyDown(input(), { key: 'Backspace' });
    });
    expect(onChange).not.toHaveBeenCalled();
    type(input(), '');
    act(() => {
      fireEvent.keyDown(input(), { key: 'Backspace' });
    });
    expect(onChange).toHaveBeenCalledWith(['t1']);
  });

  it('does nothing on Backspace when no chip is shown', () => {
    const { input, onChange } = setup(['gone']);
    act(() => {
      fireEvent.keyDown(input(), { key: 'Backspace' });
    });
    expect(onChange).not.toHaveBeenCalled();
  });

  it('commits the text when the input is left', () => {
    const { input, onAdd } = setup([]);
    type(input(), '  Später ');
    act(() => {
      fireEvent.blur(input());
    });
    expect(onAdd).toHaveBeenCalledWith('Später');
    type(input(), '   ');
    act(() => {
      fireEvent.blur(input());
    });
    expect(onAdd).toHaveBeenCalledTimes(1);
  });

  it('has no input and no remove buttons when disabled', () => {
    setup(['t1', 't2'], true);
    expect(screen.queryByRole('textbox')).toBeNull();
    expect(screen.queryAllByRole('button')).toHaveLength(0);
    expect(Array.from(document.querySelectorAll('.tag-chip')).map((c) => c.textContent)).toEqual(['Projekt', 'Privat']);
  });
});

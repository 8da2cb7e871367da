import { describe, expect, it } from 'vitest';
import { clickOutcome, dragTargets, menuTargets } from './selection';

const LIST = ['n1', 'n2', 'n3', 'n4', 'n5', 'n6'];
const plain = { shift: false, toggle: false };
const ctrl = { shift: false, toggle: true };
const shift = { shift: true, toggle: false };
const both = { shift: true, toggle: true };

describe('plain click', () => {
  it('opens the note as the whole selection and makes it the anchor', () => {
    expect(clickOutcome(LIST, [], null, 'n3', plain)).toEqual({ kind: 'open', id: 'n3', anchor: 'n3' });
  });

  it('after a Ctrl-click selection of three rows leaves one', () => {
    expect(clickOutcome(LIST, ['n1', 'n2', 'n3'], 'n3', 'n5', plain)).toEqual({ kind: 'open', id: 'n5', anchor: 'n5' });
  });
});

describe('Ctrl/Cmd-click', () => {
  it('appends an unselected id in the order of adding', () => {
    expect(clickOutcome(LIST, ['n4', 'n1'], 'n1', 'n2', ctrl)).toEqual({
      kind: 'toggle',
      selectedIds: ['n4', 'n1', 'n2'],
      anchor: 'n2',
    });
  });

  it('removes a selected id and still moves the anchor to it', () => {
    expect(clickOutcome(LIST, ['n1', 'n2', 'n3'], 'n3', 'n2', ctrl)).toEqual({
      kind: 'toggle',
      selectedIds: ['n1', 'n3'],
      anchor: 'n2',
    });
  });

  it('starts from an empty multi-selection after a change of view', () => {
    expect(clickOutcome(LIST, [], null, 'n6', ctrl)).toEqual({ kind: 'toggle', selectedIds: ['n6'], anchor: 'n6' });
  });
});

describe('Shift-click', () => {
  it('selects from the anchor to the clicked row in list order, forwards', () => {
    expect(clickOutcome(LIST, ['n2'], 'n2', 'n5', shift)).toEqual({
      kind: 'range',
      selectedIds: ['n2', 'n3', 'n4', 'n5'],
    });
  });

  it('selects rows 2 to 5 in list order when the anchor is row 5', () => {
    expect(clickOutcome(LIST, ['n5'], 'n5', 'n2', shift)).toEqual({
      kind: 'range',
      selectedIds: ['n2', 'n3', 'n4', 'n5'],
    });
  });

  it('selects the anchor alone when the anchor row is clicked', () => {
    expect(clickOutcome(LIST, ['n1', 'n2'], 'n3', 'n3', shift)).toEqual({ kind: 'range', selectedIds: ['n3'] });
  });

  it('leaves the anchor in place: a second Shift-click ranges from the same anchor', () => {
    const first = clickOutcome(LIST, ['n3'], 'n3', 'n6', shift);
    expect(first).toEqual({ kind: 'range', selectedIds: ['n3', 'n4', 'n5', 'n6'] });
    // The range outcome carries no anchor: the caller keeps 'n3'.
    expect('anchor' in first).toBe(false);
    expect(clickOutcome(LIST, ['n3', 'n4', 'n5', 'n6'], 'n3', 'n1', shift)).toEqual({
      kind: 'range',
      selectedIds: ['n1', 'n2', 'n3'],
    });
  });

  it('replaces a Ctrl selection by the range', () => {
    expect(clickOutcome(LIST, ['n1', 'n6'], 'n6', 'n4', shift)).toEqual({
      kind: 'range',
      selectedIds: ['n4', 'n5', 'n6'],
    });
  });

  it('wins over Ctrl when both are held', () => {
    expect(clickOutcome(LIST, ['n1'], 'n1', 'n3', both)).toEqual({ kind: 'range', selectedIds: ['n1', 'n2', 'n3'] });
  });

  it('without an anchor acts as a plain click', () => {
    expect(clickOutcome(LIST, [], null, 'n4', shift)).toEqual({ kind: 'open', id: 'n4', anchor: 'n4' });
  });

  it('without an anchor but with Ctrl acts as a Ctrl-click', () => {
    expect(clickOutcome(LIST, ['n1'], null, 'n4', both)).toEqual({
      kind: 'toggle',
      selectedIds: ['n1', 'n4'],
      anchor: 'n4',
    });
  });

  it('with an anchor that is not in the list acts as a click without Shift', () => {
    expect(clickOutcome(LIST, ['x'], 'gone', 'n2', shift)).toEqual({ kind: 'open', id: 'n2', anchor: 'n2' });
    expect(clickOutcome(LIST, ['x'], 'gone', 'n2', both)).toEqual({
      kind: 'toggle',
      selectedIds: ['x', 'n2'],
      anchor: 'n2',
    });
  });
});

describe('menu and drag targets', () => {
  it('a right-click on one of several selected rows acts on all of them', () => {
    expect(menuTargets(['n1', 'n2', 'n3'], 'n2')).toEqual(['n1', 'n2', 'n3']);
  });

  it('a right-click on an unselected row acts on that row alone', () => {
    expect(menuTargets(['n1', 'n2', 'n3'], 'n5')).toEqual(['n5']);
  });

  it('a right-click on the only selected row acts on it', () => {
    expect(menuTargets(['n2'], 'n2')).toEqual(['n2']);
  });

  it('a drag from a selected row carries the selection, else the row', () => {
    expect(dragTargets(['n3', 'n1'], 'n1')).toEqual(['n3', 'n1']);
    expect(dragTargets(['n3', 'n1'], 'n2')).toEqual(['n2']);
    expect(dragTargets([], 'n2')).toEqual(['n2']);
  });
});

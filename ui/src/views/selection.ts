// Selection rules of the note list: plain click, Ctrl/Cmd-click and
// Shift-range from the anchor.

export interface ClickModifiers {
  shift: boolean;
  // Ctrl or Cmd.
  toggle: boolean;
}

export type ClickOutcome =
  // Select the range; anchor, open note and editor stay.
  | { kind: 'range'; selectedIds: string[] }
  // Toggle the clicked id; the open note stays.
  | { kind: 'toggle'; selectedIds: string[]; anchor: string }
  // Open the clicked note as the whole selection.
  | { kind: 'open'; id: string; anchor: string };

// What a click on `clicked` does, given the ids of the list in order.
// A Shift-click whose anchor is not in the list counts as a click without
// Shift: the range needs both ends in the list.
export function clickOutcome(
  listIds: readonly string[],
  selectedIds: readonly string[],
  anchor: string | null,
  clicked: string,
  mods: ClickModifiers,
): ClickOutcome {
  if (mods.shift && anchor !== null) {
    const from = listIds.indexOf(anchor);
    const to = listIds.indexOf(clicked);
    if (from >= 0 && to >= 0) {
      const [lo, hi] = from <= to ? [from, to] : [to, from];
      return { kind: 'range', selectedIds: listIds.slice(lo, hi + 1) };
    }
  }
  if (mods.toggle) {
    const next = selectedIds.includes(clicked)
      ? selectedIds.filter((id) => id !== clicked)
      : [...selectedIds, clicked];
    return { kind: 'toggle', selectedIds: next, anchor: clicked };
  }
  return { kind: 'open', id: clicked, anchor: clicked };
}

// The ids a context menu on a row acts on.
export function menuTargets(selectedIds: readonly string[], row: string): string[] {
  return selectedIds.length > 1 && selectedIds.includes(row) ? [...selectedIds] : [row];
}

// The ids a drag from a row carries.
export function dragTargets(selectedIds: readonly string[], row: string): string[] {
  return selectedIds.includes(row) ? [...selectedIds] : [row];
}

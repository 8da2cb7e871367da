// Moving from the title into the text.
import type { Node } from '@tiptap/pm/model';
import { GapCursor } from '@tiptap/pm/gapcursor';
import { Selection, TextSelection } from '@tiptap/pm/state';
import type { EditorView } from '@tiptap/pm/view';

// The first place where typing adds text: the start of the first text
// block, or, when the document begins with an element such as an image, an
// audio player or a rule, the gap before it. The element is never selected,
// so the next key cannot replace it.
export function textStart(doc: Node): Selection {
  const start = Selection.atStart(doc);
  if (start instanceof TextSelection) return start;
  return new GapCursor(doc.resolve(0));
}

// Puts the cursor at the start of the text and gives the editor the focus
// now, not in a later frame, so the very next key already lands there.
export function focusTextStart(view: EditorView): void {
  view.dispatch(view.state.tr.setSelection(textStart(view.state.doc)).scrollIntoView());
  view.focus();
}

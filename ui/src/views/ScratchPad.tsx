// The home view's scratch pad: a text field that writes into a note of its
// own; useScratchPad keeps its text and saves it.
import { useScratchPad } from './useScratchPad';

export { SCRATCH_MERGED, SCRATCH_SAVE_MS } from './useScratchPad';
export const SCRATCH_REFUSED =
  'Der Notizblock enthält inzwischen mehr als einfachen Text. Damit nichts verloren geht, wird er hier nicht überschrieben; bearbeite ihn im Editor.';

export function ScratchPad({ onOpen }: { onOpen: (noteId: string) => void }) {
  const { text, loaded, refused, noteId, type } = useScratchPad();
  return (
    <div className="scratch">
      {refused && (
        <div className="scratch-refused" role="alert">
          <span>{SCRATCH_REFUSED}</span>
          {noteId && (
            <button type="button" className="link-btn" onClick={() => onOpen(noteId)}>
              Im Editor öffnen
            </button>
          )}
        </div>
      )}
      <textarea
        className="scratch-text"
        aria-label="Notizblock"
        placeholder={loaded ? 'Schnell etwas notieren…' : undefined}
        value={text}
        readOnly={refused}
        onChange={(e) => type(e.target.value)}
      />
    </div>
  );
}

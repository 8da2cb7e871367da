// The note's tags as chips, with an input that adds tags by name.
import { useState } from 'react';
import { X } from 'lucide-react';
import { keycapNumberSign } from '../api/noteNames';
import type { Note, Tag } from '../api/types';
import type { Library } from '../state/hooks';

export const MAX_SUGGESTIONS = 6;

// One leading "#" off, unless it is the one of a keycap.
function withoutMarker(text: string): string {
  return text.startsWith('#') && !keycapNumberSign(text) ? text.slice(1) : text;
}

// The name typed into the input, without what marks it there: trimmed, one
// leading "#" (not a keycap's) and one trailing "," removed, trimmed again.
// The store brings it to the rule of tag names.
export function tagNameFromInput(text: string): string {
  let name = withoutMarker(text.trim());
  if (name.endsWith(',')) name = name.slice(0, -1);
  return name.trim();
}

// The library's tags not on the note whose name contains the input.
export function tagSuggestions(tags: readonly Tag[], noteTagIds: readonly string[], input: string): Tag[] {
  let query = input.trim().toLowerCase();
  if (query === '') return [];
  query = withoutMarker(query);
  const own = new Set(noteTagIds);
  const found: Tag[] = [];
  for (const tag of tags) {
    if (found.length === MAX_SUGGESTIONS) break;
    if (!own.has(tag.id) && tag.name.toLowerCase().includes(query)) found.push(tag);
  }
  return found;
}

export interface TagEditorProps {
  note: Pick<Note, 'id' | 'tagIds'>;
  lib: Pick<Library, 'tags'>;
  disabled: boolean;
  onChange: (tagIds: string[]) => void;
  onAdd: (name: string) => void;
}

export function TagEditor({ note, lib, disabled, onChange, onAdd }: TagEditorProps) {
  const [text, setText] = useState('');
  const byId = new Map(lib.tags.map((t) => [t.id, t] as const));
  const chips = note.tagIds.flatMap((id) => {
    const tag = byId.get(id);
    return tag ? [tag] : [];
  });
  const suggestions = disabled ? [] : tagSuggestions(lib.tags, note.tagIds, text);

  const commit = (value: string) => {
    const name = tagNameFromInput(value);
    setText('');
    if (name) onAdd(name);
  };
  const without = (id: string) => note.tagIds.filter((t) => t !== id);

  return (
    <div className="tag-editor">
      {chips.map((tag) => (
        <span key={tag.id} className="chip tag-chip">
          <bdi>{tag.name}</bdi>
          {!disabled && (
            <button
              type="button"
              className="tag-chip-remove"
              aria-label={`Tag ${tag.name} entfernen`}
              onClick={() => onChange(without(tag.id))}
            >
              <X size={12} />
            </button>
          )}
        </span>
      ))}
      {!disabled && (
        <div className="tag-input-wrap">
          <input
            className="tag-input"
            aria-label="Tag hinzufügen"
            placeholder={chips.length === 0 ? 'Tag hinzufügen' : undefined}
            value={text}
            onChange={(e) => {
              const value = e.target.value;
              if (value.endsWith(',')) commit(value);
              else setText(value);
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                if ((e.ctrlKey || e.metaKey) && suggestions.length > 0) commit(suggestions[0].name);
                else commit(text);
              } else if (e.key === 'Tab' && suggestions.length > 0 && text !== '') {
                e.preventDefault();
                commit(suggestions[0].name);
              } else if (e.key === 'Backspace' && text === '' && chips.length > 0) {
                onChange(note.tagIds.slice(0, -1));
              }
            }}
            onBlur={() => {
              if (text.trim() !== '') commit(text);
            }}
          />
          {suggestions.length > 0 && (
            <div className="tag-suggestions">
              {suggestions.map((tag) => (
                <button
                  key={tag.id}
                  type="button"
                  className="tag-suggestion"
                  onMouseDown={(e) => {
                    e.preventDefault();
                    commit(tag.name);
                  }}
                >
                  #{tag.name}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}

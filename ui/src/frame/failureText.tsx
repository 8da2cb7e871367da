// A failure's text with the server's words set apart from the program's
// sentence. Both hosts mark the words "Antwort des Servers: „…“" and put
// them last, after the program's own sentence: whatever they say, quotes
// and sentences of the program's own included, shows in their own element.

export const SERVER_WORDS_MARK = 'Antwort des Servers: „';

export interface FailureParts {
  // The program's sentence.
  own: string;
  // The server's words, without their mark and quotes; null when the text
  // holds none.
  words: string | null;
}

// The program's sentence and the server's words of a failure text. The
// first mark counts: anything after it is the server's.
export function failureParts(text: string): FailureParts {
  const at = text.indexOf(SERVER_WORDS_MARK);
  if (at < 0) return { own: text, words: null };
  let own = text.slice(0, at).trimEnd();
  let words = text.slice(at + SERVER_WORDS_MARK.length);
  if (own.endsWith('(') && words.endsWith('“)')) {
    // "… (Antwort des Servers: „…“)"
    own = own.slice(0, -1).trimEnd();
    words = words.slice(0, -2);
  } else if (words.endsWith('“')) {
    words = words.slice(0, -1);
  }
  return { own, words };
}

export function FailureText({ text }: { text: string }) {
  const { own, words } = failureParts(text);
  if (words === null) return <>{text}</>;
  return (
    <>
      {own}
      <span className="server-words">
        <span className="server-words-label">Antwort des Servers:</span>{' '}
        <bdi className="server-words-text" dir="auto">
          {words}
        </bdi>
      </span>
    </>
  );
}

// Pieces shared by the dialogs: the error line, the save wrapper, the
// mounted flag and the question before something made is thrown away.
import { useEffect, useRef } from 'react';
import { showConfirm } from '../frame/dialogs';
import { FailureText } from '../frame/failureText';
import { failureText, showError } from '../frame/toasts';

export function DialogError({ text }: { text: string }) {
  if (!text) return null;
  return (
    <p className="form-error dialog-error" role="alert">
      <FailureText text={text} />
    </p>
  );
}

// Runs a save; a failure is shown (toast and in the dialog) and answers false.
export async function trySave(save: () => unknown, setError: (text: string) => void): Promise<boolean> {
  setError('');
  try {
    await save();
    return true;
  } catch (err) {
    setError(failureText(err));
    showError(err);
    return false;
  }
}

// True while the component is mounted; answers that come later change nothing.
export function useMounted() {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

export interface DiscardQuestion {
  title: string;
  message: string;
  // The label of the answer that keeps the dialog open.
  keep: string;
}

// The close of a dialog that makes something (a drawing, a recording):
// closes at once while nothing is made, otherwise only after the user
// chose to discard it. One question at a time.
export function useCloseAsking(onClose: () => void, made: () => boolean, question: DiscardQuestion): () => void {
  const mounted = useMounted();
  const asking = useRef(false);
  const latest = useRef({ onClose, made, question });
  latest.current = { onClose, made, question };
  return () => {
    const { made: isMade, question: q } = latest.current;
    if (!isMade()) {
      latest.current.onClose();
      return;
    }
    if (asking.current) return;
    asking.current = true;
    void showConfirm(q.title, q.message, { ok: 'Verwerfen', danger: true, cancel: q.keep, focusCancel: true }).then((yes) => {
      asking.current = false;
      if (yes && mounted.current) latest.current.onClose();
    });
  };
}

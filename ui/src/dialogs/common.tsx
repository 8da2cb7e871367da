// Pieces shared by the dialogs: the error line, the save wrapper and the
// mounted flag.
import { useEffect, useRef } from 'react';
import { failureText, showError } from '../frame/toasts';

export function DialogError({ text }: { text: string }) {
  if (!text) return null;
  return (
    <p className="form-error dialog-error" role="alert">
      {text}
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

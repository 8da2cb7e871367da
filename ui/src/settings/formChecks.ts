// The page's own checks of form fields with their German texts; the
// browser's own check, which speaks English, stays off.

export const HOST_MISSING_TEXT = 'Bitte den Server angeben.';
export const USER_MISSING_TEXT = 'Bitte den Benutzernamen angeben.';
export const EMAIL_MISSING_TEXT = 'Bitte eine E-Mail-Adresse angeben.';
export const EMAIL_INVALID_TEXT = 'Ungültige E-Mail-Adresse.';
export const PASSWORD_MISSING_TEXT = 'Bitte das Passwort angeben.';
export const PASSWORD_SHORT_TEXT = 'Das Passwort muss mindestens 8 Zeichen lang sein.';
export const MIN_PASSWORD_CHARS = 8;

// What an e-mail field accepts: the browser's own rule for type="email",
// which sees the domain already in its ASCII form.
const EMAIL =
  /^[a-z0-9!#$%&'*+/=?^_`{|}~.-]+@[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*$/i;

export function validEmail(text: string): boolean {
  return EMAIL.test(text);
}

// The text for an e-mail field that must not stay empty, or null.
export function emailProblem(text: string): string | null {
  if (text === '') return EMAIL_MISSING_TEXT;
  return validEmail(text) ? null : EMAIL_INVALID_TEXT;
}

// The text for the sign-in password, or null; a new account needs eight
// characters (UTF-16 units, as the field counts them).
export function passwordProblem(text: string, register: boolean): string | null {
  if (text === '') return PASSWORD_MISSING_TEXT;
  return register && text.length < MIN_PASSWORD_CHARS ? PASSWORD_SHORT_TEXT : null;
}

// What a click on a link of note content does, and which files can run a
// program when the system opens them.
import { withoutInvisible } from '../api/attachmentName';
import { linkedAttachment } from '../note/noteHtml';

export type LinkAction =
  | { kind: 'attachment'; id: string }
  | { kind: 'note'; id: string }
  | { kind: 'external'; url: string }
  | { kind: 'none' };

export interface LinkClick {
  href: string | null;
  attachmentId: string | null;
  ctrlKey: boolean;
  metaKey: boolean;
}

// The editor's rule: attachment and note links open on a plain click, web
// and mail links only with Ctrl (or Cmd); nothing else is followed.
export function linkAction(click: LinkClick): LinkAction {
  const href = click.href ?? '';
  const attachment = linkedAttachment(click.href, click.attachmentId);
  if (attachment !== null) return { kind: 'attachment', id: attachment };
  if (href.startsWith('note:')) return { kind: 'note', id: href.slice('note:'.length) };
  if (/^(https?|mailto):/.test(href) && (click.ctrlKey || click.metaKey)) return { kind: 'external', url: href };
  return { kind: 'none' };
}

// Name endings of files that run a program, or show a page that can, when
// the system opens them.
const RUNNING_EXTENSIONS: ReadonlySet<string> = new Set([
  'desktop', 'sh', 'bash', 'zsh', 'csh', 'ksh', 'fish', 'run', 'bin', 'appimage', 'exe', 'bat', 'cmd', 'com',
  'msi', 'msp', 'msix', 'appx', 'ps1', 'psm1', 'vbs', 'vbe', 'js', 'jse', 'mjs', 'cjs', 'wsf', 'wsh', 'jar',
  'jnlp', 'py', 'pyw', 'pl', 'rb', 'php', 'html', 'htm', 'xhtml', 'xht', 'shtml', 'mht', 'mhtml', 'svg', 'svgz',
  'hta', 'lnk', 'url', 'scr', 'pif', 'cpl', 'msc', 'reg', 'scf', 'app', 'command', 'tool', 'deb', 'rpm',
  'flatpakref', 'flatpak', 'snap', 'pkg', 'dmg', 'so', 'elf', 'out',
]); // prettier-ignore

const RUNNING_TYPES: ReadonlySet<string> = new Set([
  'application/x-executable', 'application/x-pie-executable', 'application/x-sharedlib', 'application/x-elf',
  'application/x-desktop', 'application/x-shellscript', 'application/x-sh', 'text/x-sh', 'application/x-csh',
  'application/x-msdownload', 'application/x-msdos-program', 'application/x-ms-dos-executable',
  'application/vnd.microsoft.portable-executable', 'application/x-msi', 'application/x-ms-installer',
  'application/x-bat', 'application/x-ms-shortcut', 'application/hta', 'application/javascript',
  'text/javascript', 'application/java-archive', 'application/x-java-archive', 'application/x-java-jnlp-file',
  'text/x-python', 'application/x-python', 'text/x-perl', 'application/x-perl', 'application/x-ruby',
  'text/x-ruby', 'application/x-php', 'text/html', 'application/xhtml+xml', 'image/svg+xml',
  'application/x-appimage', 'application/vnd.appimage', 'application/x-iso9660-appimage',
  'application/vnd.debian.binary-package', 'application/x-deb', 'application/x-rpm',
  'application/x-redhat-package-manager',
  'application/vnd.flatpak.ref', 'application/vnd.flatpak', 'application/x-mach-binary',
]); // prettier-ignore

// The last extension of a file name, lower case; "" for none. Trailing dots
// and blanks do not count (some systems drop them); a name that starts with
// its only dot is all extension, as the system's name patterns read it.
export function finalExtension(name: string): string {
  const base = name.replace(/[\s.]+$/u, '');
  const slash = Math.max(base.lastIndexOf('/'), base.lastIndexOf('\\'));
  const file = base.slice(slash + 1);
  const dot = file.lastIndexOf('.');
  return dot >= 0 ? file.slice(dot + 1).toLowerCase() : '';
}

// True when the system's opener may run a program for a file of this name
// or type. The name is read as it is written to disk, without invisible
// characters.
export function mayRunProgram(name: string, mime: string): boolean {
  const type = mime.split(';')[0].trim().toLowerCase();
  return RUNNING_EXTENSIONS.has(finalExtension(withoutInvisible(name))) || RUNNING_TYPES.has(type);
}

import { describe, expect, it } from 'vitest';
import { finalExtension, linkAction, mayRunProgram, type LinkAction } from './links';

describe('linkAction', () => {
  const plain = { ctrlKey: false, metaKey: false };
  const ctrl = { ctrlKey: true, metaKey: false };
  const meta = { ctrlKey: false, metaKey: true };
  const none: LinkAction = { kind: 'none' };
  const table: { name: string; href: string | null; id?: string; keys: typeof plain; want: LinkAction }[] = [
    { name: 'attachment link', href: 'att:f1', id: 'f1', keys: plain, want: { kind: 'attachment', id: 'f1' } },
    { name: 'attachment link with Ctrl', href: 'att:f1', id: 'f1', keys: ctrl, want: { kind: 'attachment', id: 'f1' } },
    { name: 'attachment address of the scheme', href: 'att://localhost/f1', id: 'f1', keys: plain, want: { kind: 'attachment', id: 'f1' } },
    { name: 'web address naming an attachment', href: 'https://example.org/a.pdf', id: 'f1', keys: plain, want: none },
    {
      name: 'web address naming an attachment, with Ctrl',
      href: 'https://example.org/a.pdf',
      id: 'f1',
      keys: ctrl,
      want: { kind: 'external', url: 'https://example.org/a.pdf' },
    },
    { name: 'address of another attachment', href: 'att:f2', id: 'f1', keys: plain, want: none },
    { name: 'address with more after the id', href: 'att:f1/x', id: 'f1', keys: plain, want: none },
    { name: 'other host of the scheme', href: 'att://evil/f1', id: 'f1', keys: plain, want: none },
    { name: 'upper-case scheme', href: 'ATT:f1', id: 'f1', keys: plain, want: none },
    { name: 'relative address naming an attachment', href: 'f1', id: 'f1', keys: plain, want: none },
    { name: 'attachment address without the id attribute', href: 'att:f1', keys: plain, want: none },
    { name: 'no address, id attribute only', href: null, id: 'f1', keys: plain, want: none },
    { name: 'note link', href: 'note:n2', keys: plain, want: { kind: 'note', id: 'n2' } },
    { name: 'web link', href: 'https://example.org', keys: plain, want: none },
    { name: 'web link with Ctrl', href: 'https://example.org', keys: ctrl, want: { kind: 'external', url: 'https://example.org' } },
    { name: 'http link with Cmd', href: 'http://example.org', keys: meta, want: { kind: 'external', url: 'http://example.org' } },
    { name: 'mail link with Ctrl', href: 'mailto:a@b.de', keys: ctrl, want: { kind: 'external', url: 'mailto:a@b.de' } },
    { name: 'relative link with Ctrl', href: 'seite.html', keys: ctrl, want: none },
    { name: 'root-relative link with Ctrl', href: '/__ipc/x', keys: ctrl, want: none },
    { name: 'javascript link with Ctrl', href: 'javascript:alert(1)', keys: ctrl, want: none },
    { name: 'data link with Ctrl', href: 'data:text/html,x', keys: ctrl, want: none },
    { name: 'file link with Ctrl', href: 'file:///etc/passwd', keys: ctrl, want: none },
    { name: 'no address', href: null, keys: ctrl, want: none },
  ];
  for (const c of table) {
    it(c.name, () => {
      expect(linkAction({ href: c.href, attachmentId: c.id ?? null, ...c.keys })).toEqual(c.want);
    });
  }
});

describe('mayRunProgram', () => {
  const table: [name: string, mime: string, want: boolean][] = [
    ['Rechnung.pdf.desktop', 'application/pdf', true],
    ['Rechnung.pdf.DESKTOP', '', true],
    ['install.sh', 'text/plain', true],
    ['run.bash', '', true],
    ['setup.run', '', true],
    ['firmware.bin', 'application/octet-stream', true],
    ['Tool.AppImage', '', true],
    ['setup.exe', '', true],
    ['start.bat', '', true],
    ['start.cmd', '', true],
    ['old.com', '', true],
    ['paket.msi', '', true],
    ['skript.ps1', '', true],
    ['makro.vbs', '', true],
    ['app.js', '', true],
    ['app.jar', '', true],
    ['tool.py', '', true],
    ['tool.pl', '', true],
    ['tool.rb', '', true],
    ['seite.html', '', true],
    ['seite.htm', '', true],
    ['seite.xhtml', '', true],
    ['bild.svg', 'image/svg+xml', true],
    ['bild.svg', 'image/png', true],
    ['app.hta', '', true],
    ['verknuepfung.lnk', '', true],
    ['schoner.scr', '', true],
    ['Programm.app', '', true],
    ['start.command', '', true],
    ['paket.deb', '', true],
    ['paket.rpm', '', true],
    // Trailing dots and blanks are dropped by some systems.
    ['setup.exe.', '', true],
    ['setup.exe . ', '', true],
    // By type alone.
    ['Rechnung', 'application/x-executable', true],
    ['Rechnung', 'application/x-sharedlib', true],
    ['Rechnung.pdf', 'application/x-desktop', true],
    ['Rechnung', 'application/x-shellscript', true],
    ['seite', 'text/html; charset=utf-8', true],
    ['seite', 'application/xhtml+xml', true],
    ['bild', 'IMAGE/SVG+XML', true],
    // Files the system shows in a viewer.
    ['Rechnung.pdf', 'application/pdf', false],
    ['Rechnung.desktop.pdf', 'application/pdf', false],
    ['bild.png', 'image/png', false],
    ['brief.docx', '', false],
    ['liesmich.txt', 'text/plain', false],
    ['notizen.md', 'text/markdown', false],
    ['ohne-endung', '', false],
    ['.desktop', '', true],
    ['.bashrc', '', false],
    ['archiv.tar.gz', 'application/gzip', false],
    ['sh', '', false],
    // Invisible characters do not count, as they are not written to disk.
    ['aufräumen.sh\u202E', 'text/plain', true],
    ['aufräumen.sh\u200E', '', true],
    ['aufräumen.s\u00ADh', '', true],
    // Written as "Rechnung.desktop.pdf": the program asks by its content.
    ['Rechnung.desktop\u0000.pdf', 'application/pdf', false],
    ['seite.htm\u200Bl', '', true],
    ['Bild.png\u2060', 'image/png', false],
  ];
  for (const [name, mime, want] of table) {
    it(`${JSON.stringify(name)} ${mime || '(no type)'} → ${want}`, () => {
      expect(mayRunProgram(name, mime)).toBe(want);
    });
  }

  it('finalExtension takes the last one', () => {
    expect(finalExtension('a.pdf.desktop')).toBe('desktop');
    expect(finalExtension('a')).toBe('');
    expect(finalExtension('.bashrc')).toBe('bashrc');
    expect(finalExtension('ordner.d/datei')).toBe('');
  });
});

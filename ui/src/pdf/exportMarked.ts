// Draws the marks into a copy of the PDF (the writer loads on first use).
import { isDrawable, NOTE_MAX_LINES, NOTE_WRAP, toPdfText, wrapNoteText, type StoredItem } from './annotations';

export const ENCRYPTED_COPY_REFUSED =
  'Diese PDF-Datei ist verschlüsselt. Eine markierte Kopie kann von ihr nicht erstellt werden.';

function rgbOf(color: string): [number, number, number] {
  const n = parseInt(color.slice(1), 16);
  return [((n >> 16) & 255) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255];
}

export async function exportMarkedPdf(bytes: Uint8Array, items: readonly StoredItem[]): Promise<Uint8Array> {
  const { PDFDocument, StandardFonts, rgb, LineCapStyle } = await import('pdf-lib');
  const doc = await PDFDocument.load(bytes, { ignoreEncryption: true });
  // An encrypted file's streams would be written back undecrypted next to
  // plain new ones: the result would not open.
  if (doc.isEncrypted) throw new Error(ENCRYPTED_COPY_REFUSED);
  const font = await doc.embedFont(StandardFonts.Helvetica);
  const pages = doc.getPages();
  for (const item of items) {
    if (!isDrawable(item)) continue;
    const page = pages[item.page - 1];
    if (!page) continue;
    const color = rgb(...rgbOf(item.color));
    if (item.type === 'highlight') {
      const [ax, ay] = item.a;
      const [bx, by] = item.b;
      page.drawRectangle({
        x: Math.min(ax, bx),
        y: Math.min(ay, by),
        width: Math.abs(ax - bx),
        height: Math.abs(ay - by),
        color,
        opacity: 0.35,
        borderWidth: 0,
      });
    } else if (item.type === 'ink') {
      for (let i = 1; i < item.points.length; i++) {
        const [x1, y1] = item.points[i - 1];
        const [x2, y2] = item.points[i];
        page.drawLine({
          start: { x: x1, y: y1 },
          end: { x: x2, y: y2 },
          thickness: item.width,
          color,
          lineCap: LineCapStyle.Round,
        });
      }
    } else {
      const lines = wrapNoteText(toPdfText(item.text), NOTE_WRAP).slice(0, NOTE_MAX_LINES);
      const widest = Math.max(0, ...lines.map((l) => font.widthOfTextAtSize(l, 9)));
      const w = Math.max(widest, 40) + 10;
      const h = lines.length * 11 + 8;
      const [x, y] = item.at;
      page.drawRectangle({
        x,
        y: y - h,
        width: w,
        height: h,
        color,
        opacity: 0.9,
        borderColor: rgb(0.4, 0.33, 0),
        borderWidth: 0.5,
      });
      lines.forEach((line, i) => {
        page.drawText(line, { x: x + 5, y: y - 4 - (i + 1) * 11 + 2, size: 9, font, color: rgb(0.1, 0.1, 0.1) });
      });
    }
  }
  return doc.save();
}

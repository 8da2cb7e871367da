import { describe, expect, it } from 'vitest';
import table from '../../../tests/fixtures/note_html.json';
import { limitMarkup, MAX_DEPTH } from './limit';

const count = (s: string, part: string) => s.split(part).length - 1;

// The depth of the tree that the parser builds.
function depthOf(html: string): number {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  let max = 0;
  const stack: [Element, number][] = [[doc.body, 0]];
  while (stack.length > 0) {
    const [el, d] = stack.pop()!;
    max = Math.max(max, d);
    for (const child of Array.from(el.children)) stack.push([child, d + 1]);
  }
  return max;
}

describe('limitMarkup', () => {
  it('leaves ordinary HTML alone', () => {
    const samples = [
      ...table.sanitize.flatMap((c) => [c.html, c.stored]),
      ...table.roundTrip.flatMap((c) => [c.html, c.stored, c.editor]),
      '<p>offen<p>offen'.repeat(2000),
      '<ul>' + '<li>a'.repeat(3000) + '</ul>',
      '<dl>' + '<dt>a<dd>b'.repeat(2000) + '</dl>',
      '<table>' + '<tr><td>a<td>b'.repeat(2000) + '</table>',
      '<select>' + '<option>x'.repeat(2000) + '</select>',
      '<h1>a<h2>b'.repeat(1000),
      '<p>' + '<b>a</b><i>b</i>'.repeat(2000) + '</p>',
      '<script>' + '<div>'.repeat(2000) + '</script><p>x</p>',
      '<!--' + '<div>'.repeat(2000) + '--><textarea>' + '<div>'.repeat(2000) + '</textarea>',
      '<p title="a>b<div>">' + '<span>x</span>'.repeat(2000),
      '<div>'.repeat(MAX_DEPTH - 2) + 'x',
      '<p>a < b, c <> d</p><div',
    ];
    for (const html of samples) expect(limitMarkup(html)).toBe(html);
  });

  it('drops start tags beyond the depth with their end tags and keeps the text', () => {
    const html = '<div>'.repeat(2000) + 'tief' + '</div>'.repeat(2000) + '<p>danach</p>';
    const out = limitMarkup(html);
    expect(count(out, '<div>')).toBeLessThanOrEqual(MAX_DEPTH);
    expect(count(out, '</div>')).toBe(count(out, '<div>'));
    expect(out.endsWith('tief' + '</div>'.repeat(count(out, '<div>')) + '<p>danach</p>')).toBe(true);
    expect(depthOf(out)).toBeLessThanOrEqual(MAX_DEPTH);

    const lists = limitMarkup('<ul><li>'.repeat(1000) + 'x');
    expect(depthOf(lists)).toBeLessThanOrEqual(MAX_DEPTH);
    expect(lists.endsWith('x')).toBe(true);
  }, 30_000);

  it('bounds formatting elements that the parser would reopen', () => {
    let html = '';
    for (let i = 0; i < 500; i++) html += `<b id="${i}">`;
    html += '<p>eins</p><p>zwei</p>';
    const out = limitMarkup(html);
    expect(count(out, '<b ')).toBe(16);
    expect(out).toContain('<p>eins</p><p>zwei</p>');
  });

  // A walk of the open elements per tag would take minutes here.
  it('takes hundreds of thousands of tags in one pass', () => {
    const started = performance.now();
    limitMarkup('<div><span>'.repeat(200_000));
    limitMarkup('<a href="x">'.repeat(200_000));
    limitMarkup('<p><table>' + '<div>'.repeat(100_000));
    limitMarkup('<script>'.repeat(100_000));
    expect(performance.now() - started).toBeLessThan(10_000);
  }, 30_000);
});

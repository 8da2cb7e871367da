import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { VirtualList } from './VirtualList';

interface Item {
  id: string;
}

const items = (n: number): Item[] => Array.from({ length: n }, (_, i) => ({ id: 'n' + i }));
const key = (i: Item) => i.id;
const fifty = () => 50;
const renderRow = (i: Item) => <div className="row">{i.id}</div>;

function shown(container: HTMLElement) {
  return Array.from(container.querySelectorAll('.row')).map((r) => r.textContent);
}

// jsdom has no layout: the scroller reports the size and position we give it.
function scrollTo(el: HTMLElement, top: number, height = 400) {
  Object.defineProperty(el, 'clientHeight', { configurable: true, value: height });
  Object.defineProperty(el, 'scrollTop', { configurable: true, writable: true, value: top });
  fireEvent.scroll(el);
}

afterEach(cleanup);

describe('VirtualList', () => {
  it('draws only the rows near the visible area of a long list', () => {
    const { container } = render(
      <VirtualList items={items(5000)} itemKey={key} estimate={fifty} renderItem={renderRow} overscan={100} className="s" />,
    );
    const scroller = container.querySelector<HTMLElement>('.s')!;
    act(() => scrollTo(scroller, 0));
    expect(shown(container)).toEqual(Array.from({ length: 11 }, (_, i) => 'n' + i));
    expect(container.querySelector<HTMLElement>('.vlist-space')!.style.height).toBe('250000px');

    act(() => scrollTo(scroller, 100_000));
    const rows = shown(container);
    expect(rows[0]).toBe('n1998');
    expect(rows.at(-1)).toBe('n2010');
    expect(container.querySelector<HTMLElement>('.vlist-window')!.style.transform).toBe('translateY(99900px)');
  });

  it('shows the end of the list and keeps rows in list order', () => {
    const { container } = render(
      <VirtualList items={items(300)} itemKey={key} estimate={fifty} renderItem={renderRow} overscan={0} className="s" />,
    );
    const scroller = container.querySelector<HTMLElement>('.s')!;
    act(() => scrollTo(scroller, 300 * 50 - 400));
    expect(shown(container)).toEqual(Array.from({ length: 8 }, (_, i) => 'n' + (292 + i)));
  });

  it('scrolls back to the top when the reset key changes', () => {
    const { container, rerender } = render(
      <VirtualList items={items(300)} itemKey={key} estimate={fifty} renderItem={renderRow} resetKey="a" className="s" />,
    );
    const scroller = container.querySelector<HTMLElement>('.s')!;
    act(() => scrollTo(scroller, 5000));
    rerender(<VirtualList items={items(300)} itemKey={key} estimate={fifty} renderItem={renderRow} resetKey="b" className="s" />);
    expect(scroller.scrollTop).toBe(0);
  });
});

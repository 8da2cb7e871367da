// A scrolling list that draws only the rows near the visible area. Row
// heights start as estimates and are replaced by measured heights; a row
// above the visible area that changes height moves the scroll position by
// the same amount, so the visible rows stay in place.
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type HTMLAttributes,
  type ReactNode,
} from 'react';

export interface VirtualListProps<T> extends Omit<HTMLAttributes<HTMLDivElement>, 'children'> {
  items: readonly T[];
  itemKey: (item: T) => string;
  estimate: (item: T) => number;
  renderItem: (item: T, index: number) => ReactNode;
  // Drawn beyond the visible area, in pixels, above and below.
  overscan?: number;
  // A change of this value scrolls back to the top and forgets measurements.
  resetKey?: string;
}

// Height used while the scroller has not been laid out (tests without layout).
const FALLBACK_VIEWPORT = 800;

// The first index whose row ends below `y`.
function rowAt(offsets: Float64Array, count: number, y: number): number {
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

interface Range {
  start: number;
  end: number;
}

export function VirtualList<T>({
  items,
  itemKey,
  estimate,
  renderItem,
  overscan = 600,
  resetKey,
  ...rest
}: VirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const [generation, setGeneration] = useState(0);

  // Row sizes: measured where known, else estimated. Made once per list;
  // a measurement updates its entry in place.
  const sizes = useMemo(() => {
    const out = new Float64Array(items.length);
    const known = heights.current;
    for (let i = 0; i < items.length; i++) out[i] = known.get(itemKey(items[i])) ?? estimate(items[i]);
    return out;
    // `generation` changes when the measurements were forgotten.
  }, [items, itemKey, estimate, generation]);

  const offsets = useMemo(() => {
    const out = new Float64Array(sizes.length + 1);
    for (let i = 0; i < sizes.length; i++) out[i + 1] = out[i] + sizes[i];
    return out;
    // `measured` changes whenever a size was learnt.
  }, [sizes, measured]);

  const live = useRef({ offsets, sizes, items, itemKey });
  live.current = { offsets, sizes, items, itemKey };

  const computeRange = useCallback((): Range => {
    const el = scroller.current;
    const { offsets: o, items: list } = live.current;
    const top = el?.scrollTop ?? 0;
    const height = el && el.clientHeight > 0 ? el.clientHeight : FALLBACK_VIEWPORT;
    const start = rowAt(o, list.length, Math.max(0, top - overscan));
    const end = Math.min(list.length, rowAt(o, list.length, top + height + overscan) + 1);
    return { start, end };
  }, [overscan]);

  const [range, setRange] = useState<Range>({ start: 0, end: 0 });
  const updateRange = useCallback(() => {
    const next = computeRange();
    setRange((prev) => (prev.start === next.start && prev.end === next.end ? prev : next));
  }, [computeRange]);

  // A new list (another view) starts at the top with fresh measurements.
  const lastReset = useRef(resetKey);
  useLayoutEffect(() => {
    if (lastReset.current === resetKey) return;
    lastReset.current = resetKey;
    heights.current.clear();
    if (scroller.current) scroller.current.scrollTop = 0;
    setGeneration((g) => g + 1);
  }, [resetKey]);

  useLayoutEffect(updateRange, [offsets, updateRange]);

  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(updateRange);
    ro.observe(el);
    return () => ro.disconnect();
  }, [updateRange]);

  // One observer measures every drawn row.
  const rowObserver = useRef<ResizeObserver | null>(null);
  if (rowObserver.current === null && typeof ResizeObserver !== 'undefined') {
    rowObserver.current = new ResizeObserver((entries) => {
      const el = scroller.current;
      const { offsets: o, sizes: sz, items: list, itemKey: keyOf } = live.current;
      let changed = false;
      let shift = 0;
      const top = el?.scrollTop ?? 0;
      for (const entry of entries) {
        const target = entry.target as HTMLElement;
        const key = target.dataset.vkey;
        const index = Number(target.dataset.vindex);
        if (key === undefined || !(index >= 0 && index < list.length) || keyOf(list[index]) !== key) continue;
        const box = entry.borderBoxSize?.[0];
        const h = box ? box.blockSize : target.getBoundingClientRect().height;
        if (h <= 0) continue;
        const before = sz[index];
        heights.current.set(key, h);
        if (Math.abs(before - h) < 0.5) continue;
        sz[index] = h;
        changed = true;
        // A row that ends above the visible top pushes the visible rows.
        if (o[index + 1] <= top) shift += h - before;
      }
      if (el && shift !== 0) el.scrollTop = top + shift;
      if (changed) setMeasured((m) => m + 1);
    });
  }
  useEffect(() => () => rowObserver.current?.disconnect(), []);

  const attach = useCallback((node: HTMLDivElement | null) => {
    const ro = rowObserver.current;
    if (!node || !ro) return;
    ro.observe(node);
    return () => ro.unobserve(node);
  }, []);

  const start = Math.min(range.start, items.length);
  const end = Math.min(Math.max(range.end, start), items.length);
  const rows: ReactNode[] = [];
  for (let i = start; i < end; i++) {
    const item = items[i];
    const key = itemKey(item);
    rows.push(
      <div key={key} ref={attach} role="none" className="vrow" data-vkey={key} data-vindex={i}>
        {renderItem(item, i)}
      </div>,
    );
  }

  return (
    <div {...rest} ref={scroller} onScroll={updateRange}>
      <div className="vlist-space" style={{ height: offsets[items.length] }} role="none">
        <div className="vlist-window" style={{ transform: `translateY(${offsets[start] ?? 0}px)` }} role="none">
          {rows}
        </div>
      </div>
    </div>
  );
}

import { describe, expect, it } from 'vitest';
import { presenceRedrawDelay } from './presence';

describe('presenceRedrawDelay', () => {
  const e = (at: number) => ({ email: `u${at}@example.org`, at });
  const table: { name: string; shown: { email: string; at: number }[]; now: number; want: number | null }[] = [
    { name: 'nothing shown', shown: [], now: 5_000, want: null },
    { name: 'one entry, just announced', shown: [e(5_000)], now: 5_000, want: 60_001 },
    { name: 'the oldest entry decides', shown: [e(30_000), e(10_000), e(50_000)], now: 55_000, want: 15_001 },
    { name: 'an entry expiring now', shown: [e(0)], now: 60_000, want: 1 },
    { name: 'an entry already past its age', shown: [e(0)], now: 70_000, want: 1 },
  ];
  for (const c of table) {
    it(c.name, () => {
      expect(presenceRedrawDelay(c.shown, c.now)).toBe(c.want);
    });
  }
});

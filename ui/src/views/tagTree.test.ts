import { describe, expect, it } from 'vitest';
import type { Tag } from '../api/types';
import { buildTagTree } from './tagTree';

const tag = (id: string, parentId: string | null = null): Tag => ({
  id,
  name: id,
  parentId,
  createdAt: 0,
  updatedAt: 0,
  deleted: false,
});

const shape = (tags: Tag[]) => {
  const { entries, detached } = buildTagTree(tags);
  return { tree: entries.map((e) => `${'  '.repeat(e.depth)}${e.tag.id}`), detached: detached.map((t) => t.id) };
};

describe('buildTagTree', () => {
  it('is empty for no tags', () => {
    expect(shape([])).toEqual({ tree: [], detached: [] });
  });

  it('keeps flat tags in list order', () => {
    expect(shape([tag('a'), tag('b'), tag('c')])).toEqual({ tree: ['a', 'b', 'c'], detached: [] });
  });

  it('puts each tag before its children, each level in list order, recursively', () => {
    const tags = [
      tag('arbeit'),
      tag('b-kunde', 'arbeit'),
      tag('familie'),
      tag('a-projekt', 'arbeit'),
      tag('urlaub', 'familie'),
      tag('x-phase', 'a-projekt'),
      tag('a-phase', 'a-projekt'),
    ];
    expect(shape(tags)).toEqual({
      tree: ['arbeit', '  b-kunde', '  a-projekt', '    x-phase', '    a-phase', 'familie', '  urlaub'],
      detached: [],
    });
  });

  it('finds children listed before their parent', () => {
    expect(shape([tag('kind', 'eltern'), tag('eltern')])).toEqual({ tree: ['eltern', '  kind'], detached: [] });
  });

  it('lists detached tags after the tree and leaves out the tags below them', () => {
    const tags = [tag('a'), tag('lose', 'weg'), tag('unter-lose', 'lose'), tag('b'), tag('zweite', 'fehlt')];
    expect(shape(tags)).toEqual({ tree: ['a', 'b'], detached: ['lose', 'zweite'] });
  });

  it('draws no tag of a cycle and never loops', () => {
    const tags = [tag('a'), tag('x', 'y'), tag('y', 'x')];
    expect(shape(tags)).toEqual({ tree: ['a'], detached: [] });
  });

  it('handles a deep chain without recursion limits', () => {
    const tags = [tag('t0')];
    for (let i = 1; i < 20_000; i++) tags.push(tag(`t${i}`, `t${i - 1}`));
    const { entries } = buildTagTree(tags);
    expect(entries).toHaveLength(20_000);
    expect(entries[19_999].depth).toBe(19_999);
  });

  it('places children of many parents under the right parent', () => {
    const tags: Tag[] = [];
    for (let i = 0; i < 200; i++) tags.push(tag(`r${i}`));
    for (let i = 0; i < 20_000; i++) tags.push(tag(`c${i}`, `r${i % 200}`));
    const { entries } = buildTagTree(tags);
    expect(entries).toHaveLength(20_200);
    expect(entries[1]).toMatchObject({ tag: { id: 'c0' }, depth: 1 });
    expect(entries[100]).toMatchObject({ tag: { id: 'c19800' }, depth: 1 });
    expect(entries[101]).toMatchObject({ tag: { id: 'r1' }, depth: 0 });
  });
});

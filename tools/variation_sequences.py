#!/usr/bin/env python3
"""Writes the table of variation sequences for the name rule, for the program
(core/util/variation_sequences.inc) and the page
(ui/src/api/variationSequences.json), from Debian's unicode-data files:
StandardizedVariants.txt (selectors U+FE00-U+FE0D; the Mongolian ones have a
rule of their own), emoji/emoji-variation-sequences.txt (U+FE0E, U+FE0F) and
the Unified_Ideograph characters of PropList.txt (U+E0100-U+E01EF, whose
sequences the Ideographic Variation Database registers).

The tables in the tree are of Unicode 15.0 (Debian's unicode-data 15.0.0).
Both written files name the Unicode version of the data they come from; the
three data files must be of one version.

Run by hand after unicode-data changes: python3 tools/variation_sequences.py
"""
import json
import re
import pathlib
import sys

DATA = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else '/usr/share/unicode')
ROOT = pathlib.Path(__file__).resolve().parent.parent


def sequences(path):
    for line in path.read_text(encoding='utf-8').splitlines():
        line = line.split('#', 1)[0].split(';', 1)[0].split()
        if len(line) == 2:
            yield int(line[0], 16), int(line[1], 16)


def ideographs(path):
    for line in path.read_text(encoding='utf-8').splitlines():
        fields = [f.strip() for f in line.split('#', 1)[0].split(';')]
        if len(fields) == 2 and fields[1] == 'Unified_Ideograph':
            lo, _, hi = fields[0].partition('..')
            yield from range(int(lo, 16), int(hi or lo, 16) + 1)


def ranges(codes):
    out = []
    for c in sorted(codes):
        if out and out[-1][1] == c - 1:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def base36(n):
    digits = '0123456789abcdefghijklmnopqrstuvwxyz'
    out = ''
    while True:
        n, d = divmod(n, 36)
        out = digits[d] + out
        if n == 0:
            return out


def version(path):
    """The Unicode version a data file names in its header: on its first line
    ("PropList-15.0.0.txt") or, for the emoji files, on a "Version" line
    ("Used with Emoji Version 15.0")."""
    lines = path.read_text(encoding='utf-8').splitlines()
    found = re.search(r'-(\d+\.\d+)(?:\.\d+)?\.txt', lines[0])
    for line in lines[:20]:
        if found or not line.startswith('#'):
            break
        found = re.search(r'Version:? (\d+\.\d+)', line)
    if not found:
        sys.exit(f'{path}: no Unicode version in its header')
    return found.group(1)


def main():
    standard = DATA / 'StandardizedVariants.txt'
    emoji = DATA / 'emoji' / 'emoji-variation-sequences.txt'
    props = DATA / 'PropList.txt'
    versions = {path.name: version(path) for path in (standard, emoji, props)}
    if len(set(versions.values())) != 1:
        sys.exit(f'data files of different Unicode versions: {versions}')
    unicode_version = versions[standard.name]
    bases = {}
    for base, selector in sequences(standard):
        if 0xFE00 <= selector <= 0xFE0D:
            bases.setdefault(selector, set()).add(base)
    emoji_bases = {base for base, selector in sequences(emoji) if selector in (0xFE0E, 0xFE0F)}
    tables = {f'{s:X}': ranges(b) for s, b in sorted(bases.items())}
    tables['FE0E-FE0F'] = ranges(emoji_bases)
    tables['E0100-E01EF'] = ranges(ideographs(props))

    def text(rs):
        # Each range as its distance from the end of the one before and, when
        # longer than one, a '+' and how many follow, in base 36.
        items, end = [], 0
        for lo, hi in rs:
            items.append(base36(lo - end) + ('+' + base36(hi - lo) if hi > lo else ''))
            end = hi
        return ' '.join(items)

    page = {
        'about': 'The variation sequences that exist (StandardizedVariants.txt, emoji-variation-sequences.txt '
                 'and the unified ideographs of Unicode ' + unicode_version + '): for each selector the '
                 'characters it changes, as ranges: the distance from the end of the range before and, after '
                 "a plus sign, how many more, in base 36. Written by tools/variation_sequences.py; the program's "
                 'own table is checked against it.',
    }
    page.update({key: text(rs) for key, rs in tables.items()})
    (ROOT / 'ui/src/api/variationSequences.json').write_text(json.dumps(page, indent=2) + '\n', encoding='utf-8')

    lines = [f'// The variation sequences of Unicode {unicode_version}, written by tools/variation_sequences.py',
             '// from StandardizedVariants.txt, emoji-variation-sequences.txt and PropList.txt: for each',
             '// selector the characters it changes.']
    names = []
    for key, rs in tables.items():
        name = 'kVariation' + key.replace('-', '_')
        names.append((key, name))
        lines.append(f'constexpr std::pair<char32_t, char32_t> {name}[] = {{')
        items = [f'{{0x{lo:X}, 0x{hi:X}}}' for lo, hi in rs]
        for k in range(0, len(items), 6):
            lines.append('    ' + ', '.join(items[k:k + 6]) + ',')
        lines.append('};')
    lines.append('constexpr VariationTable kVariationTables[] = {')
    for key, name in names:
        lo, _, hi = key.partition('-')
        lines.append(f'    {{0x{lo}, 0x{hi or lo}, {name}, std::size({name})}},')
    lines.append('};')
    (ROOT / 'core/util/variation_sequences.inc').write_text('\n'.join(lines) + '\n', encoding='utf-8')


if __name__ == '__main__':
    main()

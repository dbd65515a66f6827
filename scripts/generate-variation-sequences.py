#!/usr/bin/env python3
"""Writes src-kestrin/common/variation_sequences.inc from Unicode's character database.

ICU's character properties hold the emoji sequences, but not the standardized variation
sequences, which the upload-name rules need to tell a variation selector that selects a glyph
from one that changes nothing. The table is written from the database files of the Unicode
version that the build's ICU implements (Debian's unicode-data package installs them under
/usr/share/unicode):

    python3 scripts/generate-variation-sequences.py [UCD folder]

Mongolian free variation selectors are left out: the database lists only a few of the sequences
that Mongolian text uses, so the rules take them after any Mongolian letter.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "src-kestrin" / "common" / "variation_sequences.inc"


def sequences(path):
    """The (base, selector) pairs of a variation-sequence file, and which file of which version."""
    version = None
    pairs = []
    for line in path.read_text(encoding="utf-8").splitlines():
        if version is None and line.startswith("#"):
            m = re.search(r"-(\d+\.\d+\.\d+)\.txt|Emoji Version (\d+\.\d+)", line)
            if m:
                version = f"{path.name} of {'Unicode' if m.group(1) else 'Emoji'} {m.group(1) or m.group(2)}"
        data = line.split("#", 1)[0].strip()
        if not data:
            continue
        code_points = data.split(";", 1)[0].split()
        if len(code_points) != 2:
            sys.exit(f"{path}: unexpected line {line!r}")
        pairs.append((int(code_points[0], 16), int(code_points[1], 16)))
    if version is None:
        sys.exit(f"{path}: no version line")
    return version, pairs


def rows(items, per_line):
    out = []
    for i in range(0, len(items), per_line):
        out.append("    " + " ".join(items[i : i + per_line]))
    return "\n".join(out)


def main():
    ucd = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode")
    standardized_version, standardized = sequences(ucd / "StandardizedVariants.txt")
    emoji_version, emoji = sequences(ucd / "emoji" / "emoji-variation-sequences.txt")
    pairs = sorted({(b, s) for b, s in standardized if 0xFE00 <= s <= 0xFE0F})
    bases = sorted({b for b, s in emoji if s == 0xFE0E})
    text = f"""// Written by scripts/generate-variation-sequences.py from
// {standardized_version} and {emoji_version};
// regenerate it rather than edit it.

// The standardized variation sequences of the selectors U+FE00..U+FE0F other than the emoji ones,
// ordered by base and then selector.
inline constexpr VariationSequence kStandardizedVariationSequences[] = {{
{rows([f"{{0x{b:04X}, 0x{s:04X}}}," for b, s in pairs], 5)}
}};

// The characters that have an emoji and a text variation sequence (U+FE0F and U+FE0E), ordered.
inline constexpr char32_t kEmojiVariationBases[] = {{
{rows([f"0x{b:04X}," for b in bases], 10)}
}};
"""
    OUT.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()

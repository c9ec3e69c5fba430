#!/usr/bin/env python3
"""Checks our display words against the product wording document.

Usage: check_wording.py WORDING.md [MORE.md ...]

Reads the wording document(s), extracts every quoted text that the document
gives for a named constant (the constant tables of the data-folder, settings,
display-word and shared-screen sections, and the `NAME` "text" mentions of the
display words anywhere in the given files) and writes them to
wording_expected.json beside this script. The C++ tests compare every entry of
that file with our constants, so a typo in a transcribed text cannot slip in.

Run it by hand after a change of the document or of the constants, and commit
the regenerated file. The tests never read the document themselves.

Entry kinds written:
  text       the constant's whole text
  labels     an ordered label table: [[code, text], ...]
  list       an ordered list of texts
  number     a numeric constant, as written
  fragments  texts that must occur in the constant, in this order
  dialog     the lines of the crash dialog (lists of fragments per line)
  record     the fragments of the crash-record lines
"""

import json
import os
import re
import sys

NAME = r"[A-Z][A-Z0-9_]*"
QUOTED = r'"((?:[^"\\]|\\.)*)"'

# Sections of the document whose tables we check, by heading prefix, and the
# module of our code that holds their constants.
SECTIONS = [
    ("Data folder and crash log", "crash"),
    ("Atomic JSON writer and settings file", "app_settings"),
    ("Display words and version", "wording"),
    ("Shared screen functions", "builder_core"),
]


def split_row(line):
    cells = line.strip().strip("|").split("|")
    return [c.strip() for c in cells]


def quoted(cell):
    return re.findall(QUOTED, cell)


def backticked_names(cell):
    return re.findall(r"`(" + NAME + r")`", cell)


def label_pairs(cell):
    """`code` "text" pairs, when the cell holds nothing else."""
    pairs = re.findall(r"`([^`]+)`\s*" + QUOTED, cell)
    rest = re.sub(r"`([^`]+)`\s*" + QUOTED, "", cell)
    rest = re.sub(r"\([^)]*\)", "", rest)
    if pairs and not rest.replace(",", "").strip():
        return pairs
    return None


def sole_text(cell):
    """The cell's one quoted text, possibly followed by a note in parentheses."""
    m = re.fullmatch(QUOTED + r"(\s*\([^\"]*\))?", cell)
    return m.group(1) if m else None


def read_sections(text):
    """{module: [lines]} for the sections we check."""
    out = {}
    parts = re.split(r"^# Part [0-9.]+: ", text, flags=re.M)
    for part in parts[1:]:
        title = part.split("\n", 1)[0].strip()
        for prefix, module in SECTIONS:
            if title.startswith(prefix):
                out[module] = part.split("\n")
    return out


def table_entries(module, lines):
    entries = []
    header = None
    for line in lines:
        if not line.startswith("|"):
            header = None
            continue
        cells = split_row(line)
        if header is None:
            header = [c.lower() for c in cells]
            continue
        if set("".join(cells)) <= set("-: "):
            continue
        if module == "crash" and header[:2] in (["line", "text"], ["line", "content"]):
            kind = "dialog" if header[1] == "text" else "record"
            entries.append({"module": "wording", "kind": kind, "line": cells[0], "parts": quoted(cells[1])})
            continue
        if header == ["column", "label", "column", "label"]:
            for i in (0, 2):
                col = re.findall(r"`([^`]+)`", cells[i])
                lab = quoted(cells[i + 1])
                if col and lab:
                    entries.append({"module": module, "kind": "label", "name": "COLUMN_LABEL_JA",
                                    "code": col[0], "text": lab[0]})
            continue
        if header[:2] == ["identifier", "hint"]:
            ident = backticked_names(cells[0])
            text = sole_text(cells[1])
            if ident and text is not None:
                entries.append({"module": module, "kind": "label", "name": "IDENTIFIER_HINT",
                                "code": ident[0], "text": text})
            continue
        if header[:3] == ["identifier", "constant", "message"]:
            consts = backticked_names(cells[1])
            ident = backticked_names(cells[0])
            texts = quoted(cells[2])
            if consts and ident:
                entries.append({"module": module, "kind": "text", "name": consts[0], "text": ident[0]})
                fmt = [c for c in consts if c.endswith("_FMT")]
                if fmt and texts:
                    entries.append({"module": module, "kind": "text", "name": fmt[0], "text": texts[0]})
            elif ident and texts:
                entries.append({"module": module, "kind": "fragments", "name": ident[0] + " message",
                                "parts": texts})
            continue
        names = backticked_names(cells[0])
        if not names or len(cells) < 2:
            continue
        value = cells[1]
        if len(names) > 1:
            texts = quoted(value)
            if len(texts) == len(names):
                for n, t in zip(names, texts):
                    entries.append({"module": module, "kind": "text", "name": n, "text": t})
            continue
        name = names[0]
        if name.startswith("_") or name.endswith("_"):
            continue
        m = re.fullmatch(r"(\d+) " + QUOTED + r" characters", value)
        if m:
            entries.append({"module": module, "kind": "text", "name": name, "text": m.group(2) * int(m.group(1))})
            continue
        if re.fullmatch(r"-?\d+(\.\d+)?", value):
            entries.append({"module": module, "kind": "number", "name": name, "value": value})
            continue
        pairs = label_pairs(value)
        if pairs:
            entries.append({"module": module, "kind": "labels", "name": name, "labels": [list(p) for p in pairs]})
            continue
        text = sole_text(value)
        if text is not None:
            entries.append({"module": module, "kind": "text", "name": name, "text": text})
            continue
        texts = quoted(value)
        if texts and re.fullmatch(r'("[^"]*"(, )?)+', value):
            entries.append({"module": module, "kind": "list", "name": name, "items": texts})
        elif texts and header[1] in ("value", "text", "message"):
            entries.append({"module": module, "kind": "fragments", "name": name, "parts": texts})
    return entries


def wording_names(lines):
    """The names of the display-word families, from the list by family."""
    names = []
    for line in lines:
        if re.match(r"- [A-Za-z -]+: `", line):
            names += backticked_names(line)
    return names


def inline_entries(text, names, known):
    """`NAME` "text" and `NAME`: `code` "text", ... mentions anywhere."""
    found = {}
    for name in names:
        if name in known or name.startswith("_"):
            continue
        labels = re.search(r"`" + name + r"`[^\n\"`]{0,12}(?:`wording`\)?)?: ((?:`[a-z_]+` " + QUOTED + r"(?:, )?)+)",
                           text)
        texts = set()
        # A text followed by another plain text ("a", "b" or "a" and "b") is
        # one item of a list, not the constant's whole text.
        single = (r"`" + name + r"` (?:\(of `wording`\) )?(?:\| )?" + QUOTED +
                  r"(?!,? (?:and |or |/ )?\"[^\"]*\"(?! `))")
        for m in re.finditer(single, text):
            texts.add(m.group(1))
        # Other ways of quoting one text: `NAME` ("text"), "text" (`NAME`...,
        # `NAME` of `wording` (...), "text" and `NAME` text per ...: "text".
        for pattern in (r"`" + name + r"` \(" + QUOTED + r"\)",
                        QUOTED + r" \(`" + name + r"`[ )]",
                        r"`" + name + r"` of `wording` \([^)]*\), " + QUOTED,
                        r"`" + name + r"` text per [^:]*: " + QUOTED):
            for m in re.finditer(pattern, text):
                texts.add(m.group(1))
        listed = re.search(r"`" + name + r"` names [^:]*in this order: ((?:" + QUOTED + r"(?:, )?)+)", text)
        if listed and not texts:
            found[name] = {"module": "wording", "kind": "list", "name": name, "items": quoted(listed.group(1))}
            continue
        if len(texts) == 1:
            found[name] = {"module": "wording", "kind": "text", "name": name, "text": texts.pop()}
        elif len(texts) > 1:
            print(f"note: {name} is quoted with {len(texts)} different texts; not checked", file=sys.stderr)
        elif labels:
            pairs = re.findall(r"`([a-z_]+)` " + QUOTED, labels.group(1))
            found[name] = {"module": "wording", "kind": "labels", "name": name, "labels": [list(p) for p in pairs]}
        else:
            table = table_after_mention(text, name)
            if table:
                found[name] = {"module": "wording", "kind": "labels", "name": name, "labels": table}
    return [found[n] for n in sorted(found)]


def table_after_mention(text, name):
    """A table introduced by a line that names the constant and ends with ":":
    each row's first code and last quoted text."""
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if "`" + name + "`" not in line or line.startswith("|") or not line.rstrip().endswith(":"):
            continue
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        rows = []
        while j < len(lines) and lines[j].startswith("|"):
            cells = split_row(lines[j])
            code = re.findall(r"`([^`]+)`", cells[0])
            texts = quoted(cells[-1])
            if code and len(texts) == 1:
                rows.append([code[0], texts[0]])
            j += 1
        if rows:
            return rows
    return None


def merge_labels(entries):
    """Single label rows of one table into one labels entry, in order."""
    out, tables = [], {}
    for e in entries:
        if e["kind"] == "label":
            key = (e["module"], e["name"])
            if key not in tables:
                tables[key] = {"module": e["module"], "kind": "labels", "name": e["name"], "labels": []}
                out.append(tables[key])
            tables[key]["labels"].append([e["code"], e["text"]])
        else:
            out.append(e)
    return out


def write_name_table(out_dir):
    """wording_names.inc: every display-word constant of screens/shared/wording.hpp
    with its kind, so that the tests can look a constant up by its name."""
    root = os.path.normpath(os.path.join(out_dir, "..", "..", "..", ".."))
    header = open(os.path.join(root, "screens", "shared", "wording.hpp"), encoding="utf-8").read()
    header = re.sub(r"namespace detail \{.*?\}  // namespace detail", "", header, flags=re.S)
    lines = ["// Generated by check_wording.py from screens/shared/wording.hpp; do not edit."]
    for m in re.finditer(r"^inline constexpr (std::string_view|auto|std::array<([^>]*)>) (" + NAME + r")\b",
                         header, flags=re.M):
        decl, element, name = m.group(1), m.group(2), m.group(3)
        rest = header[m.end():m.end() + 400]
        if decl == "std::string_view":
            kind = "W_TEXT"
        elif decl == "auto" and re.match(r"\s*=\s*labels\(", rest):
            kind = "W_LABELS"
        elif decl == "auto" and re.match(r"\s*=\s*\[\]", rest) and "LabelTable<" in rest.split("}();")[0]:
            kind = "W_LABELS"  # a label table built from another table
        elif element and element.startswith("std::string_view"):
            kind = "W_LIST"
        else:
            continue
        lines.append(f"{kind}({name})")
    with open(os.path.join(out_dir, "wording_names.inc"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return len(lines) - 1


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    # "`code` the empty text" in a label list stands for `code` "".
    texts = [re.sub(r"(`[a-z_]+`) the empty text", r'\1 ""', open(p, encoding="utf-8").read()) for p in argv[1:]]
    entries = []
    word_names = []
    for text in texts:
        for module, lines in read_sections(text).items():
            entries += table_entries(module, lines)
            if module == "wording":
                word_names = wording_names(lines)
    if not entries:
        print("no sections found: is this the wording document?", file=sys.stderr)
        return 1
    entries = merge_labels(entries)
    known = {e.get("name") for e in entries}
    for text in texts:
        inline = inline_entries(text, word_names, known)
        entries += inline
        known |= {e["name"] for e in inline}
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wording_expected.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"entries": entries}, f, ensure_ascii=False, indent=1)
        f.write("\n")
    n_names = write_name_table(os.path.dirname(out))
    by_kind = {}
    for e in entries:
        by_kind[e["kind"]] = by_kind.get(e["kind"], 0) + 1
    print(f"{n_names} constants listed in wording_names.inc")
    print(f"{len(entries)} entries written to {out}: " +
          ", ".join(f"{k} {v}" for k, v in sorted(by_kind.items())))
    unchecked = [n for n in word_names if n not in known]
    if unchecked:
        print(f"{len(unchecked)} display words have no text in the document: " + " ".join(unchecked))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

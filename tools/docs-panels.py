#!/usr/bin/env python3
"""docs-panels.py --check|--write PATCHHOST PLUGIN_DIR [DOCS_DIR]

Each module page of the manual shows a panel: a picture of the module's inputs, settings and outputs
drawn from the pin table the module itself reports (`patchhost info NAME --format markdown`), each
lettered A, B, C ... in pin order. Pins whose names differ only in a number ("Step 1" to "Step 16")
share one letter. The picture is docs/modules/images/NAME_panel.svg; the page has one paragraph per
letter below it, starting "**A · Name**". --write draws the pictures; --check fails when a committed
picture differs from what the module reports now, or when a page's lettered paragraphs do not match
its panel, or when the index (docs/README.md) does not give a module's name as Kelvane lists it.
"""
import html
import os
import re
import subprocess
import sys

MODULES = ["rescaler", "voltstofreq", "svfilter", "stepsequencer", "bpmclock", "granulator", "waveplayer"]


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def unquote(text):
    """`Output ` (ends with a blank) -> 'Output '; — -> None."""
    if text in ("—", ""):
        return None
    m = re.match(r"^`(.*)`", text)
    return m.group(1) if m else text


def read_table(patchhost, plugins, name):
    out = subprocess.run([patchhost, "info", name, "--plugins", plugins, "--format", "markdown"],
                         check=True, capture_output=True, text=True).stdout
    identity, pins = {}, []
    for line in out.splitlines():
        if not line.startswith("|") or line.startswith("|---"):
            continue
        c = cells(line)
        if len(c) == 2 and c[0] not in ("Identity",):
            identity[c[0]] = unquote(c[1]) if c[1].startswith("`") else c[1]
        elif len(c) == 6 and c[0].isdigit():
            items = [m for m in re.findall(r"`([^`]*)`", c[5])] if c[5].startswith("`") else []
            pins.append({"index": int(c[0]), "name": unquote(c[1]), "direction": c[2], "type": c[3],
                         "default": unquote(c[4]), "items": items, "hint": c[5]})
    return identity, pins


def groups_of(pins):
    """Consecutive pins of one direction and type whose names differ only in their number."""
    groups = []
    for p in pins:
        shape = re.sub(r"\d+", "#", p["name"].strip())
        last = groups[-1] if groups else None
        if (last and "#" in shape and last["shape"] == shape and last["direction"] == p["direction"]
                and last["type"] == p["type"]):
            last["pins"].append(p)
        else:
            groups.append({"shape": shape, "direction": p["direction"], "type": p["type"], "pins": [p]})
    for letter, g in zip("ABCDEFGHIJKLMNOPQRSTUVWXYZ", groups):
        g["letter"] = letter
        first, last = g["pins"][0]["name"].strip(), g["pins"][-1]["name"].strip()
        g["label"] = first if len(g["pins"]) == 1 else f"{first} … {last}"
    return groups


def volts(text):
    return text.replace("-", "−") + " V"


def default_text(g):
    p = g["pins"][0]
    if p["type"] == "text":
        return "file name (" + (p["hint"].split("`")[1] if "`" in p["hint"] else "") + ")"
    if p["direction"] == "out":
        return ""
    if len(g["pins"]) > 1:
        values = [q["default"] for q in g["pins"]]
        common = max(set(values), key=values.count)
        odd = [f"{q['name'].strip()} {volts(q['default'])}" for q in g["pins"] if q["default"] != common]
        return f"{len(g['pins'])} values, {volts(common)}" + ("; " + ", ".join(odd) if odd else "")
    if p["default"] is None:
        return "no default: set it" if p["type"] == "choice" else ""
    if p["type"] == "choice":
        return f"default {p['default']} · {len(p['items'])} choices"
    if p["type"] == "signal":
        return "unpatched: " + volts(p["default"])
    return "default " + volts(p["default"])


def column_of(g):
    if g["direction"] == "out":
        return 2
    if g["type"] in ("signal", "text"):
        return 0
    return 1


def draw(identity, name, groups):
    cols = [[g for g in groups if column_of(g) == c] for c in range(3)]
    titles = ["Inputs", "Settings", "Outputs"]
    width, col_w, row_h, top = 720, 240, 46, 86
    rows = max(len(c) for c in cols)
    height = top + rows * row_h + 24
    e = html.escape
    kelvane_name = (identity.get("Name in Kelvane") or name)
    s = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" viewBox="0 0 {width} {height}"'
         f' font-family="DejaVu Sans, Arial, sans-serif">',
         f'<title>{e(name)}: panel, drawn from the pin table the module reports</title>',
         f'<rect x="1" y="1" width="{width - 2}" height="{height - 2}" rx="10" fill="#f4f5f8" stroke="#5a6270" stroke-width="2"/>',
         f'<text x="16" y="30" font-size="19" font-weight="bold" fill="#1d1d1f">{e(kelvane_name.strip())}</text>',
         f'<text x="{width - 16}" y="30" font-size="13" text-anchor="end" fill="#5a6270">{e(name)}.dll</text>']
    for c in range(3):
        x0 = 8 + c * col_w
        s.append(f'<text x="{x0 + 8}" y="62" font-size="13" font-weight="bold" fill="#3465a4">{titles[c]}</text>')
        if c:
            s.append(f'<line x1="{x0}" y1="46" x2="{x0}" y2="{height - 12}" stroke="#c8ccd4"/>')
        for r, g in enumerate(cols[c]):
            y = top + r * row_h
            cx = x0 + 20
            s.append(f'<circle cx="{cx}" cy="{y + 8}" r="11" fill="#3465a4"/>')
            s.append(f'<text x="{cx}" y="{y + 13}" font-size="13" font-weight="bold" fill="#fff" text-anchor="middle">{g["letter"]}</text>')
            # The pin itself: a jack for a signal, a knob for a number, a list box for a choice, a
            # file slot for a file name.
            px = x0 + 40
            if g["type"] == "signal":
                s.append(f'<circle cx="{px + 8}" cy="{y + 8}" r="7" fill="#fff" stroke="#1d1d1f" stroke-width="2"/>'
                         f'<circle cx="{px + 8}" cy="{y + 8}" r="2.5" fill="#1d1d1f"/>')
            elif g["type"] == "text":
                s.append(f'<rect x="{px}" y="{y + 1}" width="16" height="14" rx="2" fill="#fff" stroke="#1d1d1f" stroke-width="1.5"/>')
            elif g["type"] == "number":
                s.append(f'<circle cx="{px + 8}" cy="{y + 8}" r="7.5" fill="#e3e7ef" stroke="#1d1d1f" stroke-width="1.5"/>'
                         f'<path d="M{px + 8} {y + 8} L{px + 8} {y + 2}" stroke="#1d1d1f" stroke-width="2"/>')
            else:
                s.append(f'<rect x="{px}" y="{y + 1}" width="16" height="14" rx="3" fill="#e3e7ef" stroke="#1d1d1f" stroke-width="1.5"/>'
                         f'<path d="M{px + 4} {y + 6} L{px + 8} {y + 11} L{px + 12} {y + 6}" fill="none" stroke="#1d1d1f" stroke-width="1.5"/>')
            label = g["label"]
            size = 14 if len(label) <= 20 else 12
            s.append(f'<text x="{px + 24}" y="{y + 13}" font-size="{size}" fill="#1d1d1f">{e(label)}</text>')
            sub = default_text(g)
            if sub:
                s.append(f'<text x="{px + 24}" y="{y + 30}" font-size="11" fill="#5a6270">{e(sub)}</text>')
    s.append("</svg>")
    return "\n".join(s) + "\n"


def page_keys(page_text):
    return re.findall(r"\*\*([A-Z]) · ([^*]+)\*\*", page_text)


def main(argv):
    if len(argv) < 4 or argv[1] not in ("--check", "--write"):
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    mode, patchhost, plugins = argv[1:4]
    docs = argv[4] if len(argv) > 4 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "modules")
    failed = False
    for name in MODULES:
        identity, pins = read_table(patchhost, plugins, name)
        if not pins:
            print(f"docs-panels: patchhost info {name} gave no pin table", file=sys.stderr)
            failed = True
            continue
        groups = groups_of(pins)
        svg = draw(identity, name, groups)
        path = os.path.join(docs, "images", f"{name}_panel.svg")
        old = open(path, encoding="utf-8").read() if os.path.exists(path) else None
        if mode == "--write":
            if old != svg:
                with open(path, "w", encoding="utf-8", newline="\n") as f:
                    f.write(svg)
                print(f"docs-panels: drew {path}")
        elif old != svg:
            print(f"docs-panels: docs/modules/images/{name}_panel.svg differs from what the {name} module reports"
                  " (`make docs` draws it again)")
            failed = True
        kelvane_name = (identity.get("Name in Kelvane") or "").strip()
        index = os.path.join(docs, "..", "README.md")
        if kelvane_name and f"`{kelvane_name}`" not in open(index, encoding="utf-8").read():
            print(f"docs-panels: docs/README.md does not list {name} under the name Kelvane shows, `{kelvane_name}`")
            failed = True
        want = [(g["letter"], g["label"]) for g in groups]
        page = os.path.join(docs, f"{name}.md")
        have = page_keys(open(page, encoding="utf-8").read())
        if mode == "--write" and have == want:
            continue
        if have != want:
            print(f"docs-panels: docs/modules/{name}.md: the lettered paragraphs do not match the panel")
            print("  panel: " + ", ".join(f"{l} · {n}" for l, n in want))
            print("  page:  " + ", ".join(f"{l} · {n}" for l, n in have))
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

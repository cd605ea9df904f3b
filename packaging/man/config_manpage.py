"""Writes the manual page of the service's configuration file from the README's reference.

    config_manpage.py README.md KEYS.md OUTPUT [NAME=VALUE]...

KEYS.md is the table of keys the settings define (write_settings_reference): it takes the place
of the README's table of keys, so the page lists the keys the service reads.

Each NAME=VALUE is a build setting the README names as "the build's `NAME`" (the default upload
sites): the page gives its value, which is what the installed programs use.

The README's section "Service configuration": its paragraphs, its table of keys (key, type,
default, meaning; from KEYS.md) and its sub-sections become the page's
description, its list of keys and sections of their own; a two-column table in a sub-section ("metric |
what") becomes a tagged list. A section without a key table is an error.
"""
import re
import sys

SECTION = "## Service configuration"

HEADER = r""".TH CVZUZISVCCONFIG.JSON 5 "" "Corvane Zuzi" "File Formats"
.SH NAME
CVZuziSvcConfig.json \- configuration of the Corvane Zuzi upload service
.SH SYNOPSIS
.I /var/lib/Corvane/CVZuziSvcConfig.json
.SH DESCRIPTION
The configuration of
.BR CVZuziSvc (8)
is a JSON object in the product folder
.I /var/lib/Corvane
(below written
.IR "<product folder>" ).
"""

FOOTER = r""".SH EXAMPLE
.I /usr/share/doc/corvane\-zuzi/examples/CVZuziSvcConfig.json
.SH SEE ALSO
.BR CVZuziSvc (8),
.BR cvzuzi (1)
"""


def inline(text):
    """Markdown's code and bold spans as bold, with what roff reads as its own escaped."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"`([^`]*)`", r"\\fB\1\\fR", text)
    text = re.sub(r"\*\*(.*?)\*\*", r"\\fB\1\\fR", text)
    return text


def roff_lines(lines):
    """Lines of one paragraph as roff text: a code or bold span may run across a line break."""
    text = inline("\n".join(lines))
    return ["\\&" + line if line.startswith((".", "'")) else line for line in text.split("\n")]


def roff_line(text):
    return roff_lines([text])[0]


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def section_lines(readme, keys):
    lines = readme.splitlines()
    try:
        start = lines.index(SECTION) + 1
    except ValueError:
        sys.exit("config_manpage.py: the README has no section %r" % SECTION)
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("## ")), len(lines))
    section = lines[start:end]
    header = keys.splitlines()[0]
    try:
        first = section.index(header)
    except ValueError:
        sys.exit("config_manpage.py: the README's %r has no table of keys" % SECTION)
    last = next((i for i in range(first, len(section)) if not section[i].startswith("|")), len(section))
    return section[:first] + keys.splitlines() + section[last:]


def manpage(readme, key_table):
    out = [HEADER.rstrip("\n")]
    keys = 0
    in_table = in_code = False
    paragraph = []
    for line in section_lines(readme, key_table):
        if paragraph and (not line.strip() or line.startswith(("|", "    ", "### "))):
            out += roff_lines(paragraph)
            paragraph = []
        if line.startswith("|"):
            row = cells(line)
            if not in_table:
                header = [c.lower() for c in row]
                if header == ["key", "type", "default", "meaning"]:
                    out.append(".SH KEYS")
                elif len(header) != 2 or header[1] != "what":
                    sys.exit("config_manpage.py: unexpected table header " + line)
                in_table = True
            elif not set(line) <= set("|-: "):
                if len(row) == 2:
                    names, meaning = row
                    out += [".TP", roff_line(names), roff_line(meaning[0].upper() + meaning[1:] + ".")]
                    continue
                names, kind, default, meaning = row
                out += [".TP", roff_line(names), roff_line("%s; default: %s." % (kind, default)),
                        ".br", roff_line(meaning[0].upper() + meaning[1:] + ".")]
                keys += 1
            continue
        in_table = False
        if line.startswith("    "):
            if not in_code:
                out += [".PP", ".nf", ".RS"]
                in_code = True
            out.append(roff_line(line[4:]))
            continue
        if in_code:
            out += [".RE", ".fi"]
            in_code = False
        if line.startswith("### "):
            out += [".SH " + inline(line[4:]).upper()]
        elif not line.strip():
            out.append(".PP")
        else:
            paragraph.append(line)
    out += roff_lines(paragraph)
    if in_code:
        out += [".RE", ".fi"]
    if keys == 0:
        sys.exit("config_manpage.py: the README's %r lists no keys" % SECTION)
    # Paragraph breaks only between paragraphs.
    text = "\n".join(out)
    text = re.sub(r"(\.PP\n)+(\.(SH|PP|TP))", r"\2", text)
    text = re.sub(r"(\.PP\n)+$", "", text + "\n")
    return text + FOOTER


def main():
    readme_path, keys_path, output = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    with open(keys_path, encoding="utf-8") as f:
        key_table = f.read()
    for setting in sys.argv[4:]:
        name, _, value = setting.partition("=")
        pattern = r"(the build's )?`%s`" % re.escape(name)
        readme = re.sub(pattern, lambda _: "`%s`" % value, readme)
        key_table = re.sub(pattern, lambda _: "`%s`" % value, key_table)
    page = manpage(readme, key_table)
    with open(output, "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Checks the help page of the Windows zip (doc/windows-help.html.in, made
into vandrel.html) against the program and against Windows: it shows the
usage, the output's name, both exit statuses, every fixed message the
program prints (taken from cli/run_end.cpp), the line on standard error,
--help, /? and --version with the project's version; every link leads to a
part of the page and every element is closed; and it holds no Linux command,
shell syntax or path, nor a pointer to a file of vandrel's source, which a
Windows user has not got.

Usage: windows_help_test.py HELP_PAGE_TEMPLATE VERSION RUN_END_CPP
"""
import html.parser
import re
import sys

VOID_ELEMENTS = {"meta", "br", "hr", "img", "link", "input"}

# What a page for Windows must not show, with why.
NOT_FOR_WINDOWS = [
    (r"(^|\n)\s*convert ", "ImageMagick 6's convert (Windows has its own convert.exe)"),
    (r"\(cd ", "a POSIX shell's subshell"),
    (r"\\\n", "a POSIX shell's line continuation"),
    (r"/dev/", "a POSIX device"),
    (r"\bdjpeg\b|\bxargs\b|\bsudo\b|\bapt-get\b|\bchmod\b", "a Linux command"),
    (r"\bman \w|\bman page|manual page", "the manual page"),
    (r"~/|\$HOME|\bexport \w", "POSIX shell syntax"),
    (r"\.\./|\w/\w+\.bmp|-o \w+/", "a path with forward slashes"),
    (r"\bdoc/|\.md\b|vandrel's source|\bsource\b", "a file of vandrel's source"),
]


class Page(html.parser.HTMLParser):
    """The page's text, its ids, its links and any element left open or
    closed out of turn."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.text = []
        self.ids = set()
        self.links = []
        self.open = []
        self.errors = []

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        if "id" in attributes:
            self.ids.add(attributes["id"])
        if tag == "a":
            self.links.append(attributes.get("href", ""))
        if tag not in VOID_ELEMENTS:
            self.open.append(tag)

    def handle_endtag(self, tag):
        if not self.open or self.open[-1] != tag:
            self.errors.append(f"</{tag}> closes <{self.open[-1] if self.open else 'nothing'}>")
            return
        self.open.pop()

    def handle_data(self, data):
        self.text.append(data)


def main():
    template, version, run_end = sys.argv[1:4]
    source = open(template, encoding="utf-8").read()
    if "@PROJECT_VERSION@" not in source:
        return fail("the page does not take the version from the build (@PROJECT_VERSION@)")
    page = Page()
    page.feed(source.replace("@PROJECT_VERSION@", version))
    page.close()
    text = "".join(page.text)
    problems = list(page.errors)
    if page.open:
        problems.append("left open: " + ", ".join(f"<{t}>" for t in page.open))
    problems += [f"a link to #{l[1:]}, which the page has not" for l in page.links
                 if l.startswith("#") and l[1:] not in page.ids]
    problems += [f"a link out of the page: {l}" for l in page.links if not l.startswith("#")]

    messages = re.findall(r'"([a-z ]+ err!!)\\n"', open(run_end, encoding="utf-8").read())
    if len(messages) < 6:
        problems.append(f"found only {len(messages)} messages in {run_end}")
    wanted = messages + [
        "vandrel -i INPUT.bmp -o NAME",
        "<side>x<side>_NAME.bmp",
        "vandrel: <file>: <reason>",
        "--help",
        "/?",
        "--version",
        f"vandrel {version}",
        "%errorlevel%",
        "$LASTEXITCODE",
        "magick ",
        "frame-all",
    ]
    problems += [f"does not show {w!r}" for w in wanted if w not in text]
    statuses = re.search(r'id="status"(.*?)id="messages"', source, re.S)
    if not statuses or not all(f"<td>{s}</td>" in statuses.group(1) for s in "01"):
        problems.append("the exit statuses 0 and 1 are not both in the table under Exit status")
    for pattern, what in NOT_FOR_WINDOWS:
        found = re.search(pattern, text)
        if found:
            problems.append(f"shows {what}: {found.group(0)!r}")
    if problems:
        return fail("\n".join(problems))
    print(f"the Windows help page shows the usage, {len(messages)} messages, the statuses and the"
          " options, and nothing for Linux")
    return 0


def fail(why):
    print(f"FAILED: {why}")
    return 1


if __name__ == "__main__":
    sys.exit(main())

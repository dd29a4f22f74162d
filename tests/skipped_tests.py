#!/usr/bin/env python3
"""Prints every skipped test in the test reports given, one a line, as
"NAME: REASON": the reason is GoogleTest's GTEST_SKIP message, or a script's
last line of output before it exited 77. Reads CTest's JUnit report
(ctest --output-junit) and GoogleTest's own (--gtest_output=xml).

Usage: skipped_tests.py REPORT...
"""
import sys
import xml.etree.ElementTree as ElementTree

# How CTest marks a test it counts as skipped, rather than one it could not
# run, which it counts as failed.
CTEST_SKIPS = ("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION_MATCHED")


def one_line(lines):
    return " ".join(line.strip() for line in lines if line.strip()) or "(no reason given)"


def reason_from_output(output):
    """GoogleTest prints "<file>:<line>: Skipped", the message, then
    "[  SKIPPED ] <test>"; a script prints its reason last."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            message = []
            for after in lines[i + 1:]:
                if after.startswith("[  SKIPPED ]"):
                    break
                message.append(after)
            return one_line(message)
    return one_line(lines[-1:])


def skipped(report):
    for case in ElementTree.parse(report).iter("testcase"):
        mark = case.find("skipped")
        message = "" if mark is None else mark.get("message", "")
        if case.get("status") == "disabled":  # CTest: the DISABLED property
            yield case.get("name"), "disabled by the build's configuration"
        elif mark is None:
            continue
        elif case.get("result") == "skipped":  # GoogleTest: "<file>:<line>\n<message>"
            yield case.get("classname") + "." + case.get("name"), one_line(message.splitlines()[1:])
        elif message.startswith(CTEST_SKIPS):
            yield case.get("name"), reason_from_output(case.findtext("system-out") or "")


def main():
    for report in sys.argv[1:]:
        for name, reason in skipped(report):
            print(f"{name}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

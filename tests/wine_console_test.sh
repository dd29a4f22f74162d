#!/usr/bin/env bash
# The line on standard error as a Windows console shows it, under Wine: the
# test program's console test run in a terminal (made by script(1)), where
# Wine gives a program a console, as it does not without one. Fails unless
# that test ran and passed.
# Usage: wine_console_test.sh WINE VANDREL_TESTS_EXE
# Exits 77 (skipped) when script(1) is missing.
set -uo pipefail
wine=$(realpath "$1")
tests=$(realpath "$2")
TEST=Messages.ConsoleShowsTheLineInAnyScript

command -v script >/dev/null || { echo "script(1) (package util-linux) is needed"; exit 77; }
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# Wine draws the test's own output on the terminal; the report says how it went.
script -qec "\"$wine\" \"$tests\" --gtest_filter=$TEST --gtest_output=xml:report.xml" \
  /dev/null </dev/null >terminal 2>&1
status=$?
if [ $status != 0 ] || ! grep -q 'name="ConsoleShowsTheLineInAnyScript"[^>]*result="completed"' \
  report.xml 2>/dev/null || grep -q '<skipped' report.xml; then
  echo "FAILED: $TEST in a terminal (status $status); the report:"
  cat report.xml 2>/dev/null || sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' terminal
  exit 1
fi
echo "$TEST passed in a terminal"

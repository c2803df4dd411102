#!/usr/bin/env python3
"""Prints one line for each test that a CTest run skipped, with the reason the test gave, and
each case that a passing test left out ("SKIP ..." in its output).

Usage: skip_reasons.py JUNIT_FILE   (the file of ctest --output-junit)
A script's reason is its "SKIP: ..." line (exit status 77); a GoogleTest case's is the message
after its "Skipped" line. A test that gave none is named with the rule that skipped it.
"""
import sys
import xml.etree.ElementTree as ElementTree


def reason(output, rule):
    """The skip's own words from a test's output, or the rule that CTest applied."""
    lines = [line.strip() for line in output.splitlines()]
    said = [line[len("SKIP"):].lstrip(" :") for line in lines if line.startswith("SKIP")]
    if said:
        return "; ".join(said)
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") or line == "Skipped":
            message = [text for text in lines[i + 1:] if text and not text.startswith("[")]
            if message:
                return message[0]
    return f"no reason given ({rule})"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: skip_reasons.py JUNIT_FILE")
    cases = ElementTree.parse(sys.argv[1]).getroot().iter("testcase")
    skipped = []
    in_part = []
    for case in cases:
        output = case.findtext("system-out") or ""
        skip = case.find("skipped")
        if skip is not None:
            skipped.append(f"  {case.get('name')}: {reason(output, skip.get('message', 'skipped'))}")
        elif case.get("status") == "run":
            # A test that passed may have left cases out where the machine cannot run them.
            for line in output.splitlines():
                if line.startswith("SKIP"):
                    in_part.append(f"  {case.get('name')}: {line}")
    if skipped:
        print(f"{len(skipped)} test(s) skipped, each with its reason:")
        print("\n".join(skipped))
    if in_part:
        print("Cases that passing tests skipped:")
        print("\n".join(in_part))


if __name__ == "__main__":
    main()

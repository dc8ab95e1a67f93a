#!/usr/bin/env python3
"""The monitoring files of docs/monitoring against the plug-in.

    check_monitoring.py SOURCE_DIR PROMTOOL    the repository's files
    check_monitoring.py --self-test PROMTOOL   the checker on files made to fail

The alert rules must pass `promtool check rules` and their own unit tests
(`promtool test rules`), and every metric that the rules and the dashboard
name must be one that the plug-in writes: the names are read from
forward/status.h, where the plug-in defines them.
"""
import json
import re
import subprocess
import sys
import tempfile
from pathlib import Path

METRIC = re.compile(r"\bkesto_[a-z0-9_]+\b")


def written_names(status_header):
    return set(re.findall(r'"(kesto_[a-z0-9_]+)"', status_header.read_text()))


def rule_expressions(rules):
    return [m.group(1) for m in re.finditer(r"^\s*expr:\s*(.+)$", rules.read_text(), re.M)]


def dashboard_expressions(dashboard):
    found = []

    def walk(node):
        if isinstance(node, dict):
            for key, value in node.items():
                if key in ("expr", "query") and isinstance(value, str):
                    found.append(value)
                else:
                    walk(value)
        elif isinstance(node, list):
            for item in node:
                walk(item)

    walk(json.loads(dashboard.read_text()))
    return found


def check(monitoring, status_header, promtool):
    """The problems found, one line each."""
    problems = []
    rules = monitoring / "kesto-alerts.yml"
    for args in (["check", "rules", rules.name], ["test", "rules", "kesto-alerts.test.yml"]):
        if not (monitoring / args[2]).exists():
            problems.append(f"{args[2]} is missing")
            continue
        try:
            run = subprocess.run([promtool] + args, cwd=monitoring, capture_output=True, text=True)
        except OSError as e:
            problems.append(f"cannot run {promtool} ({e}): it comes with the Debian package prometheus")
            continue
        if run.returncode != 0:
            problems.append(f"promtool {' '.join(args)}:\n{run.stdout}{run.stderr}")
    names = written_names(status_header)
    if not names:
        problems.append(f"no metric names in {status_header}")
    for what, expressions in (
        ("the alert rules", rule_expressions(rules)),
        ("the dashboard", dashboard_expressions(monitoring / "kesto-dashboard.json")),
    ):
        used = {name for e in expressions for name in METRIC.findall(e)}
        if not used:
            problems.append(f"{what} name no metric at all")
        for name in sorted(used - names):
            problems.append(f"{what} name {name}, which the plug-in does not write")
    return problems


def self_test(promtool):
    """A name the plug-in does not write, and a rule promtool refuses, are both told."""
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        header = root / "status.h"
        header.write_text('constexpr const char* kWritten = "kesto_samples_written_total";\n')
        (root / "kesto-alerts.yml").write_text(
            "groups:\n  - name: g\n    rules:\n      - alert: A\n"
            "        expr: kesto_no_such_metric > 0\n      - alert: B\n        expr: rate(\n")
        (root / "kesto-alerts.test.yml").write_text("rule_files: [kesto-alerts.yml]\ntests: []\n")
        (root / "kesto-dashboard.json").write_text(
            json.dumps({"panels": [{"targets": [{"expr": "rate(kesto_samples_written_total[1m])"}]}]}))
        problems = check(root, header, promtool)
        wanted = ["promtool check rules", "kesto_no_such_metric, which the plug-in does not write"]
        missing = [w for w in wanted if not any(w in p for p in problems)]
        told_written = any("kesto_samples_written_total" in p for p in problems)
        if missing or told_written:
            print("self-test: expected", wanted, "got", problems)
            return 1
    print("self-test: both faults told")
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return self_test(argv[2])
    if len(argv) != 3:
        print(__doc__)
        return 2
    source, promtool = Path(argv[1]), argv[2]
    problems = check(source / "docs" / "monitoring", source / "forward" / "status.h", promtool)
    for p in problems:
        print(p)
    if not problems:
        print("docs/monitoring: rules pass promtool, every metric named is written by the plug-in")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""The monitoring files of docs/monitoring against the plug-in.

    check_monitoring.py SOURCE_DIR PROMTOOL    the repository's files
    check_monitoring.py --self-test PROMTOOL   the checker on files made to fail

The alert rules must pass `promtool check rules` and their own unit tests
(`promtool test rules`), and every metric that the rules and the dashboard
name must be one that the plug-in writes, and what they take the rate or
increase of must be a counter: the names and types are read from the
table that the plug-in's writer walks (forward/status.cpp), by the names
forward/status.h gives its constants.
"""
import json
import re
import subprocess
import sys
import tempfile
from pathlib import Path

METRIC = re.compile(r"\bkesto_[a-z0-9_]+\b")
# What only makes sense of a counter (one that only grows, reset by a restart).
COUNTER_FUNCTION = re.compile(r"\b(?:rate|irate|increase)\(\s*(kesto_[a-z0-9_]+)")
CONSTANT = re.compile(r'constexpr const char\* (k[A-Za-z0-9]+) = "(kesto_[a-z0-9_]+)";')
TABLE = re.compile(r"kMetrics\[\] = \{(.*?)\n\};", re.S)
ROW = re.compile(r"^\s*\{(k[A-Za-z0-9]+), k(Counter|Gauge),", re.M)


def written_metrics(status_header, status_source, problems):
    """Name -> type of every metric the writer's table holds."""
    constants = dict(CONSTANT.findall(status_header.read_text()))
    table = TABLE.search(status_source.read_text())
    rows = ROW.findall(table.group(1)) if table else []
    if not rows:
        problems.append(f"no table of metrics in {status_source}")
    metrics = {}
    for constant, kind in rows:
        if constant not in constants:
            problems.append(f"{status_source} writes {constant}, which {status_header} does not name")
            continue
        metrics[constants[constant]] = kind.lower()
    return metrics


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


def check(monitoring, status_header, status_source, promtool):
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
    metrics = written_metrics(status_header, status_source, problems)
    for what, expressions in (
        ("the alert rules", rule_expressions(rules)),
        ("the dashboard", dashboard_expressions(monitoring / "kesto-dashboard.json")),
    ):
        used = {name for e in expressions for name in METRIC.findall(e)}
        if not used:
            problems.append(f"{what} name no metric at all")
        for name in sorted(used - metrics.keys()):
            problems.append(f"{what} name {name}, which the plug-in does not write")
        rated = {name for e in expressions for name in COUNTER_FUNCTION.findall(e)}
        for name in sorted(n for n in rated if metrics.get(n, "counter") != "counter"):
            problems.append(f"{what} take the rate or increase of {name}, which is a {metrics[name]}")
    return problems


def self_test(promtool):
    """A name the plug-in does not write, the rate of a gauge, a constant the header
    does not define and a rule promtool refuses are all told; what is right is not."""
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        header = root / "status.h"
        header.write_text('constexpr const char* kWritten = "kesto_samples_written_total";\n'
                          'constexpr const char* kSpooled = "kesto_spool_samples";\n'
                          'constexpr const char* kDefinedOnly = "kesto_defined_only";\n')
        source = root / "status.cpp"
        source.write_text("const CMetricRow kMetrics[] = {\n"
                          '    {kWritten, kCounter, "Written.", [](const CReading& r) { return 1; }},\n'
                          '    {kSpooled, kGauge, "Spooled.", [](const CReading& r) { return 2; }},\n'
                          '    {kUndefined, kGauge, "Nowhere.", [](const CReading& r) { return 3; }},\n'
                          "};\n")
        (root / "kesto-alerts.yml").write_text(
            "groups:\n  - name: g\n    rules:\n      - alert: A\n"
            "        expr: kesto_no_such_metric > 0\n      - alert: B\n        expr: rate(\n"
            "      - alert: C\n        expr: kesto_defined_only > 0\n")
        (root / "kesto-alerts.test.yml").write_text("rule_files: [kesto-alerts.yml]\ntests: []\n")
        (root / "kesto-dashboard.json").write_text(json.dumps({"panels": [{"targets": [
            {"expr": "rate(kesto_samples_written_total[1m])"},
            {"expr": "increase(kesto_spool_samples[5m])"},
        ]}]}))
        problems = check(root, header, source, promtool)
        wanted = [
            "promtool check rules",
            "kesto_no_such_metric, which the plug-in does not write",
            "kesto_defined_only, which the plug-in does not write",
            "kUndefined, which",
            "increase of kesto_spool_samples, which is a gauge",
        ]
        missing = [w for w in wanted if not any(w in p for p in problems)]
        told_written = any("kesto_samples_written_total" in p for p in problems)
        if missing or told_written or len(problems) != len(wanted):
            print("self-test: expected", wanted, "got", problems)
            return 1
    print("self-test: every fault told, nothing else")
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return self_test(argv[2])
    if len(argv) != 3:
        print(__doc__)
        return 2
    source, promtool = Path(argv[1]), argv[2]
    forward = source / "forward"
    problems = check(source / "docs" / "monitoring", forward / "status.h", forward / "status.cpp",
                     promtool)
    for p in problems:
        print(p)
    if not problems:
        print("docs/monitoring: rules pass promtool, every metric named is written by the plug-in, "
              "rates taken of counters only")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

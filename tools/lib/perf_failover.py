"""The failover of the clusters in the performance report: what the cluster
suites (tests/ha/test_ha_clusters) measured in the run of tools/perf-report.sh,
read from their log, as a table and as a drawing of the rows written each
second around each failure.

The suite prints, per failure:
  [cluster-figure] cluster=C case=K action=A recovered_ms=N first_row_ms=N last_held_ms=N
  [cluster-rate] cluster=C case=K action=A from=S step=1 rows_per_s= N N ...
"""
import json
import os
import re

LOG = "clusters.log"
PNG = "failover-clusters.png"

TEXT = (
    "The plug-in library with store and forward (`STOREFORWARD=1`, per-sample and with "
    "`BATCHWRITE=1`) on the test command's clusters: three PostgreSQL 15 nodes under Patroni "
    "(one etcd member; synchronous mode; ttl 20 s, loop_wait 1 s, retry_timeout 3 s) through "
    "the multi-host data source with `target_session_attrs=read-write`, and three Galera nodes "
    "behind HAProxy (one active server, two backups, a health check that asks for a synced "
    "node). A steady stream of 500 numbered samples a second while the cluster fails: a "
    "planned switchover, the leader's Patroni and postmaster killed (SIGKILL), the Galera node "
    "that holds the session killed or shut down; a case with more than one failure has a row "
    "for each. Times are from the failure: to the cluster's own recovery (Patroni's REST API "
    "first naming a new leader that takes writes; Galera's survivors forming a primary "
    "component without the node, `wsrep_cluster_status` and `wsrep_cluster_size`), to the "
    "first row written on another node, and to the last row of the samples handed over "
    "before the recovery (the backlog written). A row's time is its server's own time of "
    "the write (an audit trigger, when the statement ran): on Galera a commit then waits for "
    "the new primary component, so a first row can come before the cluster's recovery. "
    "In every case each sample was in RTSQ once with its values "
    "and every node held the same rows, or the suite failed.")

FIG = re.compile(r"\[cluster-figure\] cluster=(\w+) case=(\w+) action=(\w+) recovered_ms=(-?\d+) "
                 r"first_row_ms=(-?\d+) last_held_ms=(-?\d+)")
RATE = re.compile(r"\[cluster-rate\] cluster=(\w+) case=(\w+) action=(\w+) from=(-?\d+) step=1 "
                  r"rows_per_s=([ \d]+)")


def read(results):
    path = os.path.join(results, LOG)
    if not os.path.exists(path):
        return [], []
    with open(path, errors="replace") as f:
        text = f.read()
    figures = [m.groups() for m in FIG.finditer(text)]
    rates = [(m.group(1), m.group(2), m.group(3), int(m.group(4)),
              [int(x) for x in m.group(5).split()]) for m in RATE.finditer(text)]
    return figures, rates


def seconds(ms):
    return "{:.1f} s".format(int(ms) / 1000.0)


def draw(rates, out):
    """One panel per cluster: rows per second against the seconds since the
    failure, a line per case and failure."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    clusters = sorted({r[0] for r in rates})
    fig, axes = plt.subplots(len(clusters), 1, figsize=(9, 3.2 * len(clusters)), squeeze=False)
    for ax, cluster in zip(axes[:, 0], clusters):
        seen = {}
        for c, case, action, start, counts in rates:
            if c != cluster:
                continue
            seen[case] = seen.get(case, 0) + 1
            label = "{} ({} {})".format(case, action, seen[case]) if seen[case] > 1 else case
            ax.step([start + i for i in range(len(counts))], counts, where="post", label=label)
        ax.axvline(0, color="black", linewidth=0.8)
        ax.set_title("{}: rows written each second around the failure (at 0)".format(cluster))
        ax.set_xlabel("seconds since the failure")
        ax.set_ylabel("rows / s")
        ax.legend(fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(out, dpi=90)
    plt.close(fig)
    return True


def causal(results):
    """bench_galera's figures: per-sample forwarding into Galera with the
    causal reads and without them."""
    try:
        with open(os.path.join(results, "galera.json")) as f:
            runs = [b for b in json.load(f).get("benchmarks", []) if "ratio" in b]
    except (OSError, ValueError):
        return ["", "Causal reads on Galera: not measured (no `galera.json` in this run)."]
    if not runs:
        return ["", "Causal reads on Galera: not measured (bench_galera reported no figure)."]
    b = runs[-1]
    return ["", "Causal reads on Galera (`bench_galera`: per-sample forwarding of 3,000 samples "
            "through HAProxy, the session's `wsrep_sync_wait` bit 1 set as the plug-in sets it, "
            "against the same without it, alternating, each side's fastest of 3 turns): "
            "{:,.0f} samples/s with the wait, {:,.0f} without, ratio {:.2f}.".format(
                b.get("causal_per_s", 0), b.get("plain_per_s", 0), b.get("ratio", 0))]


def section(results, docs):
    """The section's lines for PERFORMANCE.md; the drawing goes to docs/."""
    figures, rates = read(results)
    lines = ["", "## Failover of a Patroni and a Galera cluster", "", TEXT, ""]
    if not figures:
        return lines + ["Not measured: no cluster figures in `{}` of this run.".format(LOG)] + \
            causal(results)
    lines += ["| cluster | case | failure | cluster recovered | first new row | "
              "backlog written |", "|---|---|---|---|---|---|"]
    for cluster, case, action, recovered, first, last in figures:
        lines.append("| {} | {} | {} | {} | {} | {} |".format(
            cluster, case, action, seconds(recovered), seconds(first), seconds(last)))
    if rates and draw(rates, os.path.join(docs, PNG)):
        lines += ["", "![Rows per second through each failover]({})".format(PNG)]
    lines += ["", "Command: `tools/perf-report.sh` runs `build/bin/test_ha_clusters` on the "
              "clusters it starts; its log is `{}`.".format(LOG)]
    return lines + causal(results)

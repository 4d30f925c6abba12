#!/usr/bin/env python3
"""Turns the raw results of compare.sh into tables (Markdown, so that they can
be pasted into bench/README.md as they are).

Each line of the results file is one run:
  tool workload run microseconds bytes  then, for the roles sender, relay,
  receiver and other: peakKiB cpuSeconds  ("-" where a role has no process).
"""
import argparse
import statistics
import sys

ROLES = ["sender", "relay", "receiver", "other"]
TOOLS = ["tolvek", "socat", "scp"]
WORKLOADS = ["file", "tree"]
GIB = float(1 << 30)
MIB = float(1 << 20)

# What each role is, per tool ("" where the role has no process).
ROLE_NAMES = {
    "tolvek": ["tolvek-cli send", "tolvek-server", "tolvek-cli receive", ""],
    "socat": ["socat (tree: tar | socat)", "socat", "socat (tree: socat | tar)", ""],
    "scp": ["scp + ssh", "", "sshd (all its processes)", ""],
}


def parse(path):
    runs = {}
    with open(path) as f:
        for line in f:
            p = line.split()
            if len(p) != 5 + 2 * len(ROLES):
                continue
            tool, wl, _run, us, nbytes = p[0], p[1], p[2], int(p[3]), int(p[4])
            roles = []
            for i in range(len(ROLES)):
                kib, cpu = p[5 + 2 * i], p[6 + 2 * i]
                roles.append(None if kib == "-" else (int(kib), float(cpu)))
            runs.setdefault((tool, wl), []).append((us, nbytes, roles))
    return runs


def summarize(rs):
    rates = [nbytes / us for us, nbytes, _ in rs]  # bytes per microsecond = MB/s
    out = {
        "runs": len(rs),
        "min": min(rates),
        "med": statistics.median(rates),
        "bytes": rs[0][1],
        "rss": [],
        "cpu": [],
    }
    totals = []
    for i in range(len(ROLES)):
        vals = [r[2][i] for r in rs if r[2][i] is not None]
        if not vals:
            out["rss"].append(None)
            out["cpu"].append(None)
            continue
        out["rss"].append(max(v[0] for v in vals) / 1024.0)
        out["cpu"].append(statistics.median(v[1] * GIB / r[1] for r, v in zip(rs, vals)))
    for us, nbytes, roles in rs:
        totals.append(sum(v[1] for v in roles if v is not None) * GIB / nbytes)
    out["cpu_total"] = statistics.median(totals)
    return out


def fmt(v, spec):
    return "-" if v is None else format(v, spec)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--machine", default="")
    ap.add_argument("--scp-cipher", default="")
    ap.add_argument("--failures", default="")
    ap.add_argument("--load", default="")
    ap.add_argument("--tolvek-rev", default="")
    a = ap.parse_args()
    runs = parse(a.results)
    failures = []
    if a.failures:
        try:
            with open(a.failures) as f:
                failures = [line.rstrip("\n") for line in f if line.strip()]
        except OSError:
            pass
    if not runs:
        print("compare: no results", file=sys.stderr)
        for line in failures:
            print(f"FAILED {line}")
        return 1
    s = {k: summarize(v) for k, v in runs.items()}

    if a.machine:
        print(f"Machine: {a.machine}")
    if a.tolvek_rev:
        print(f"tolvek built in Release from commit {a.tolvek_rev}")
    if a.load:
        print(f"Load average (1, 5, 15 min): {a.load}; other work on the machine skews the figures")
    print("MB/s = 10^6 bytes of payload / wall seconds. tolvek: from the link being printed")
    print("to the receiver's exit; the others: from the sender's start to the receiver's exit.")
    print("Peak RSS: largest resident set of any process of that role, highest over the runs.")
    print("CPU: user+sys of all processes of that role per GiB of payload, median over the runs.")
    print()
    print("| tool | data | runs | MB/s min | MB/s median "
          "| RSS MiB sender | relay | receiver | other "
          "| CPU s/GiB sender | relay | receiver | other | total |")
    print("|" + "---|" * 14)
    for tool in TOOLS:
        for wl in WORKLOADS:
            r = s.get((tool, wl))
            if not r:
                continue
            data = f"{r['bytes'] / MIB:.0f} MiB file" if wl == "file" else f"tree {r['bytes'] // 4096} x 4 KiB"
            cells = [tool, data, str(r["runs"]), f"{r['min']:.1f}", f"{r['med']:.1f}"]
            cells += [fmt(v, ".1f") for v in r["rss"]]
            cells += [fmt(v, ".2f") for v in r["cpu"]]
            cells.append(f"{r['cpu_total']:.2f}")
            print("| " + " | ".join(cells) + " |")
    print()
    print("Roles:")
    for tool in TOOLS:
        if any(k[0] == tool for k in s):
            names = [f"{role} = {n}" for role, n in zip(ROLES, ROLE_NAMES[tool]) if n]
            print(f"  {tool}: " + "; ".join(names))
    if a.scp_cipher and any(k[0] == "scp" for k in s):
        print(f"  scp negotiated {a.scp_cipher} (OpenSSH defaults)")

    # Ratios of median throughput, with the targets they are held against.
    print()
    print("Ratios (median MB/s), against their targets (reported, not enforced):")
    checks = [
        ("tolvek / socat two-hop, file", ("tolvek", "file"), ("socat", "file"), 0.90),
        ("tolvek / scp, file", ("tolvek", "file"), ("scp", "file"), 2.5),
        ("tolvek / scp, tree", ("tolvek", "tree"), ("scp", "tree"), 3.0),
    ]
    for label, num, den, target in checks:
        if num in s and den in s:
            ratio = s[num]["med"] / s[den]["med"]
            verdict = "meets" if ratio >= target else "below"
            print(f"  {label}: {ratio:.2f}x (target >= {target}x: {verdict})")
        else:
            print(f"  {label}: not measured")
    # Steadiness of the file: the slowest run against the median.
    r = s.get(("tolvek", "file"))
    if r and r["runs"] > 1:
        steady = r["min"] / r["med"]
        verdict = "meets" if steady >= 0.8 else "below"
        print(f"  tolvek file, slowest run / median: {steady:.2f} (target >= 0.8: {verdict})")
    # The tree's time per file.
    r = s.get(("tolvek", "tree"))
    if r:
        files = r["bytes"] // 4096
        ms = r["bytes"] / 1e6 / r["med"] * 1000 / files if files else 0
        verdict = "meets" if ms <= 0.30 else "above"
        print(f"  tolvek tree, time per file: {ms:.2f} ms (target <= 0.30: {verdict})")
    others = [
        ("socat two-hop / scp, file", ("socat", "file"), ("scp", "file")),
        ("socat two-hop / scp, tree", ("socat", "tree"), ("scp", "tree")),
    ]
    for label, num, den in others:
        if num in s and den in s:
            print(f"  {label}: {s[num]['med'] / s[den]['med']:.2f}x")

    print()
    print("Memory targets for tolvek (reported, not enforced):")
    found = False
    for wl in WORKLOADS:
        r = s.get(("tolvek", wl))
        if not r:
            continue
        found = True
        snd, rly, rcv, _ = r["rss"]
        # The bound is for the file; the tree's figures are shown beside it.
        lim = 16.0 if wl == "file" else None
        parts = []
        for name, v in [("sender", snd), ("receiver", rcv), ("server, 1 relay pair", rly)]:
            if v is None:
                parts.append(f"{name} not measured")
            elif lim is None:
                parts.append(f"{name} {v:.1f} MiB")
            else:
                parts.append(f"{name} {v:.1f} MiB (<= {lim:.0f}: {'meets' if v <= lim else 'above'})")
        print(f"  {wl}: " + "; ".join(parts))
    if not found:
        print("  not measured")
    if failures:
        print()
        print("FAILED (these tools' runs are missing or incomplete above):")
        for line in failures:
            print(f"  {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Prints the comparison table from larch_bench's JSON and skimage_tv.py's JSON.

Larch time: the median over the benchmark's repetitions of the wall time of
one full solve, at the thread count of its row. skimage time: the median of
its repetitions on the same scene, one thread.
ratio: Larch / skimage (at most 1 meets the goal). Memory: growth of the peak
resident set over one call against what the run's arrays need (at most 1.10
meets the goal). The automatic Lambda's rows (auto/...) follow in a table of
their own: the choice's time and how many solves at the chosen Lambda it is.

    report.py LARCH_JSON SKIMAGE_JSON   the comparison table (bench/run.sh)
    report.py --engines LARCH_JSON      the compact engine against the network:
                                        fastest and median of the repetitions
                                        (run without aggregates only)
    report.py --auto LARCH_JSON         the automatic Lambda's rows alone
bench/tables.sh runs the benchmark with the filters of the last two.
"""
import json
import statistics
import sys


SCALE = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
SCENES = {"plane": "plane 512 x 512", "large": "2048 x 2048",
          "volume": "volume 128 x 128 x 64", "bigvolume": "256 x 256 x 128"}


def engines(larch):
    """Every repetition's time of each case, on each engine, in ms."""
    times = {}
    for b in larch["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit(f"{b['name']}: {b.get('error_message')}")
        if b.get("run_type") != "iteration" or b["name"].startswith("auto/"):
            continue
        scene, nbhd, lam, engine, threads = b["name"].split("/")[:5]
        key = (scene, nbhd, lam.removeprefix("lambda:"), threads.removeprefix("threads:"))
        times.setdefault(key, {}).setdefault(engine.removeprefix("engine:"), []).append(
            b["real_time"] * SCALE[b["time_unit"]])
    print("| case | threads | network min | network median | compact min | compact median "
          "| speed-up (medians) |")
    print("|---|---|---|---|---|---|---|")
    order = list(SCENES)
    for key in sorted(times, key=lambda k: (order.index(k[0]) if k[0] in order else len(order),
                                            k[0], k[1], -float(k[2]), int(k[3]))):
        pair = times[key]
        if "network" not in pair or "compact" not in pair:
            continue
        scene, nbhd, lam, threads = key
        net, fast = pair["network"], pair["compact"]
        print(f"| {SCENES.get(scene, scene)}, {nbhd.removeprefix('n')}-nbhd, Lambda {lam} "
              f"| {threads} | {min(net):.0f} | {statistics.median(net):.0f} | {min(fast):.0f} "
              f"| {statistics.median(fast):.0f} "
              f"| {statistics.median(net) / statistics.median(fast):.2f} |")


def auto_rows(rows):
    print("automatic Lambda            threads  choice ms  solve ms  solves  estimate ms"
          "  sigma   Lambda")
    for name, b in rows:
        case = name.rsplit("/threads:", 1)[0]
        print(f"{case:<27} {b['threads']:>7.0f}  {b['real_time'] * SCALE[b['time_unit']]:>9.1f}  "
              f"{b['solve_ms']:>8.1f}  {b['solves']:>6.2f}  {b['estimate_ms']:>11.1f}  "
              f"{b['sigma']:>5.2f}  {b['lambda']:.4g}")


def medians(larch):
    rows = {}
    for b in larch["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit(f"{b['name']}: {b.get('error_message')}")
        aggregate = b.get("aggregate_name")
        if aggregate not in (None, "median"):
            continue
        name = b.get("run_name", b["name"]).removesuffix("/real_time")
        if aggregate is None and name in rows:
            continue  # single runs are used only without repetitions
        rows[name] = b
    return rows


def main():
    if len(sys.argv) == 3 and sys.argv[1] in ("--engines", "--auto"):
        with open(sys.argv[2]) as f:
            larch = json.load(f)
        if sys.argv[1] == "--engines":
            engines(larch)
        else:
            auto_rows([(n, b) for n, b in medians(larch).items() if n.startswith("auto/")])
        return
    if len(sys.argv) != 3:
        sys.exit("usage: report.py LARCH_JSON SKIMAGE_JSON | --engines LARCH_JSON | "
                 "--auto LARCH_JSON")
    with open(sys.argv[1]) as f:
        larch = json.load(f)
    with open(sys.argv[2]) as f:
        sk = json.load(f)

    rows = medians(larch)
    header = ("case", "threads", "Larch ms", "skimage ms", "ratio", "prepare ms", "peak MB",
              "records MB", "mem ratio", "pushes", "relabels", "allocs")
    lines, choices = [], []
    for name, b in rows.items():
        if name.startswith("auto/"):
            choices.append((name, b))
            continue
        scene = name.split("/")[0]
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        larch_ms = b["real_time"] * scale
        sk_ms = sk["scenes"][scene]["median_s"] * 1e3
        case = name.rsplit("/threads:", 1)[0]
        lines.append((case, f"{b['threads']:.0f}", f"{larch_ms:.1f}", f"{sk_ms:.1f}",
                      f"{larch_ms / sk_ms:.2f}", f"{b['prepare_ms']:.1f}",
                      f"{b['peak_MB']:.1f}" if "peak_MB" in b else "-", f"{b['records_MB']:.1f}",
                      f"{b['mem_ratio']:.3f}" if "mem_ratio" in b else "-",
                      f"{b['pushes']:.0f}", f"{b['relabels']:.0f}", f"{b['allocs']:.0f}"))
    widths = [max(len(r[i]) for r in [header] + lines) for i in range(len(header))]
    fmt = "  ".join("{:<%d}" % w if i == 0 else "{:>%d}" % w for i, w in enumerate(widths))
    print(fmt.format(*header))
    for line in lines:
        print(fmt.format(*line))
    if choices:
        print()
        auto_rows(choices)
    print()
    print(f"scikit-image {sk['skimage']} (numpy {sk['numpy']}), denoise_tv_chambolle at its "
          "defaults on the uint8 scene")
    for scene, s in sk["scenes"].items():
        print(f"  {scene} {'x'.join(map(str, s['shape']))}: median {s['median_s'] * 1e3:.1f} ms "
              f"of {len(s['times_s'])}, peak growth {s['peak_bytes'] / 1e6:.1f} MB; "
              f"all 200 iterations (eps 0): {s['full_200_iterations_s'] * 1e3:.0f} ms")


if __name__ == "__main__":
    main()

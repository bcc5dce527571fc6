#!/usr/bin/python3
"""Prints the comparison table from larch_bench's JSON and skimage_tv.py's JSON.

Larch time: the median over the benchmark's repetitions of the wall time of
one full solve, at the thread count of its row. skimage time: the median of
its repetitions on the same scene, one thread.
ratio: Larch / skimage (at most 1 meets the goal). Memory: growth of the peak
resident set over one call against what the run's arrays need (at most 1.10
meets the goal). The automatic Lambda's rows (auto/...) follow in a table of
their own: the choice's time and how many solves at the chosen Lambda it is.
"""
import json
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: report.py LARCH_JSON SKIMAGE_JSON")
    with open(sys.argv[1]) as f:
        larch = json.load(f)
    with open(sys.argv[2]) as f:
        sk = json.load(f)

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
        print("automatic Lambda            threads  choice ms  solve ms  solves  estimate ms"
              "  sigma   Lambda")
        for name, b in choices:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
            case = name.rsplit("/threads:", 1)[0]
            print(f"{case:<27} {b['threads']:>7.0f}  {b['real_time'] * scale:>9.1f}  "
                  f"{b['solve_ms']:>8.1f}  {b['solves']:>6.2f}  {b['estimate_ms']:>11.1f}  "
                  f"{b['sigma']:>5.2f}  {b['lambda']:.4g}")
    print()
    print(f"scikit-image {sk['skimage']} (numpy {sk['numpy']}), denoise_tv_chambolle at its "
          "defaults on the uint8 scene")
    for scene, s in sk["scenes"].items():
        print(f"  {scene} {'x'.join(map(str, s['shape']))}: median {s['median_s'] * 1e3:.1f} ms "
              f"of {len(s['times_s'])}, peak growth {s['peak_bytes'] / 1e6:.1f} MB; "
              f"all 200 iterations (eps 0): {s['full_200_iterations_s'] * 1e3:.0f} ms")


if __name__ == "__main__":
    main()

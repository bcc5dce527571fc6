"""Python's larch_tvl2.denoise against scikit-image's denoise_tv_chambolle,
side by side in one run, and the peak memory of the tool and of Python.

    build/python/venv/bin/python bench/compare.py [--quick] [--threads 1,8,15]
        [--rows 512,2048,...] [--repetitions N] [--tool build/tools/larch]
        [--json results.json] [--baseline earlier.json]

bench/compare.sh installs the package into build/python/venv and runs this.

The scene: scikit-image's camera, scaled to the row's size (bilinear) or, for
the volume, a 256 x 256 crop panned one column per plane over 128 planes (a
moving camera), with Gaussian noise of 20 grey levels (seed 0), rounded and
clipped to uint8. Every row is timed in rounds: in each round Larch at every
thread count, then chambolle at its defaults and at the weight whose energy
equals Larch's at the row's Lambda (the package's own weight <-> Lambda
relation), so that the machine's load falls on every column alike. Times are
wall times (time.perf_counter) of one call, image in and image out, after a
warm-up call on the same image; the tables give the median with the least
and the most.

Before the rounds, each row's outputs give its quality (PSNR against the
scene before the noise) and the iterations chambolle ran under its stopping
rule, which tell a time that is short because chambolle stopped early.

The automatic Lambda's rows also time one solve at the chosen Lambda at each
thread count, and a table gives the choice's cost: the automatic call less
that solve, divided by the solve.

Memory: every case again in a child process under /usr/bin/time -v, once at
all threads: Python (np.load of the noisy image, then denoise) and the tool
(the same image as PNG, the volume as a multi-page TIFF, read, solved and
written). The maximum resident set over the whole process is divided by the
pixels; the interpreter's own share (numpy and the package imported, the
image loaded) is measured alone and printed below the table.

Last, the goals at all threads: Larch's time against chambolle's by row, the
peak bytes a pixel from 2048 x 2048 on, and with --baseline (an earlier
run's --json file) one thread against that run's.

The Markdown on standard output is what README.md's Benchmark section takes;
progress goes to standard error.
"""
import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from peak import time_v

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

try:
    import larch_tvl2
    from larch_tvl2 import _larch
    from larch_tvl2._checks import check_neighborhood
except ImportError as error:
    sys.exit(f"compare.py: cannot import larch_tvl2 ({error}); run bench/compare.sh, or this "
             "script with the interpreter of a venv the package is installed in")

NOISE = 20.0
SEED = 0

# (name, shape, neighbourhood, Lambdas). "auto" is the automatic Lambda.
ROWS = [
    ("512", (512, 512), 4, (0.5, 0.05, "auto")),
    ("2048", (2048, 2048), 4, (0.5, 0.05, "auto")),
    ("4096", (4096, 4096), 4, ("auto", 0.5, 0.05)),
    ("volume", (128, 256, 256), 6, ("auto",)),
]
QUICK_ROWS = ROWS[:1]


def log(text):
    print(text, file=sys.stderr, flush=True)


def clean_scene(shape):
    """The row's image before the noise, float grey levels."""
    from skimage import data, transform
    camera = data.camera().astype(np.float64)
    if len(shape) == 2:
        clean = transform.resize(camera, shape, order=1, mode="edge", anti_aliasing=False,
                                 preserve_range=True)
    else:
        planes, rows, cols = shape
        r0 = (camera.shape[0] - rows) // 2
        c0 = (camera.shape[1] - cols - planes) // 2
        if r0 < 0 or c0 < 0:
            raise ValueError(f"camera is too small for a pan of {shape}")
        clean = np.stack([camera[r0:r0 + rows, c0 + k:c0 + k + cols] for k in range(planes)])
    return clean


def scene(shape, clean=None):
    """The noisy uint8 image of a row, the same on every run."""
    if clean is None:
        clean = clean_scene(shape)
    rng = np.random.default_rng(SEED)
    noisy = np.rint(clean + NOISE * rng.standard_normal(shape))
    return np.clip(noisy, 0, 255).astype(np.uint8)


def psnr(image, clean, scale=1.0):
    """Peak signal-to-noise ratio in dB against the clean scene on 8-bit levels;
    scale turns the image into grey levels (255 for chambolle's [0, 1] floats)."""
    error = np.asarray(image, dtype=np.float64) * scale - clean
    return 10.0 * np.log10(255.0 ** 2 / np.mean(error ** 2))


def chambolle_default(name):
    """denoise_tv_chambolle's own default for the parameter name."""
    import inspect
    from skimage.restoration import denoise_tv_chambolle
    return inspect.signature(denoise_tv_chambolle).parameters[name].default


def chambolle_iterations(noisy, weight, output):
    """How many iterations denoise_tv_chambolle ran at its default stopping rule
    (relative energy change under eps, at most max_num_iter): the least
    max_num_iter whose output is output, the default call's. Its energy does
    not fall monotonically, so the rule can stop it long before it converges."""
    from skimage.restoration import denoise_tv_chambolle
    most = chambolle_default("max_num_iter")
    if not np.array_equal(denoise_tv_chambolle(noisy, weight=weight, max_num_iter=most - 1),
                          output):
        return most
    low, high = 0, most - 1  # the output differs at low (or low is 0), equals it at high
    while high - low > 1:
        middle = (low + high) // 2
        if np.array_equal(denoise_tv_chambolle(noisy, weight=weight, max_num_iter=middle),
                          output):
            high = middle
        else:
            low = middle
    return high


def weight_for(lam, neighborhood, ndim):
    """scikit-image's weight whose energy is Larch's at lam on 8-bit levels.

    Lambda = C / (2 weight L) is the relation of denoise_tv and the tool's
    --weight (the core's lambdaForWeight); Lambda falls as 1 / weight, so the
    weight for lam is the Lambda of weight 1 divided by lam."""
    columns = check_neighborhood(neighborhood, ndim)
    return _larch.lambda_for_weight(1.0, 255.0, columns, ndim == 3) / lam


def spread(times):
    """(median, least, most) in ms."""
    ms = [t * 1e3 for t in times]
    return statistics.median(ms), min(ms), max(ms)


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def measure_row(name, shape, neighborhood, lams, threads, repetitions):
    """Times every Lambda of one row; returns one record per Lambda."""
    from skimage.restoration import denoise_tv_chambolle
    clean = clean_scene(shape)
    noisy = scene(shape, clean)
    ndim = noisy.ndim
    records = []
    # chambolle at its defaults gives the same output whatever the row's Lambda.
    default_out = denoise_tv_chambolle(noisy)
    default_quality = psnr(default_out, clean, 255.0)
    default_iterations = chambolle_iterations(noisy, chambolle_default("weight"), default_out)
    del default_out
    for lam in lams:
        chosen = None
        if lam == "auto":
            _, stats = larch_tvl2.denoise(noisy, "auto", neighborhood, return_stats=True)
            chosen = stats.chosen_lam
        solve_lam = chosen if lam == "auto" else lam
        weight = weight_for(solve_lam, neighborhood, ndim)
        record = {"row": name, "shape": list(shape), "neighborhood": neighborhood,
                  "lam": lam, "chosen_lam": chosen, "sigma": None, "weight": weight,
                  "larch_s": {t: [] for t in threads}, "solve_s": {t: [] for t in threads},
                  "chambolle_default_s": [], "chambolle_equal_s": []}
        # Warm-up: the first call pays for pages and caches the others reuse.
        # Its output and chambolle's give the row's quality and chambolle's
        # iteration counts, which say whether it stopped before converging.
        ours = larch_tvl2.denoise(noisy, solve_lam, neighborhood, threads=threads[-1])
        log(f"  {name} lam {lam}: quality and chambolle's iterations")
        equal_out = denoise_tv_chambolle(noisy, weight=weight)
        record["psnr_db"] = {"larch": psnr(ours, clean), "default": default_quality,
                             "equal": psnr(equal_out, clean, 255.0)}
        record["chambolle_iterations"] = {
            "default": default_iterations,
            "equal": chambolle_iterations(noisy, weight, equal_out)}
        del ours, equal_out
        for round_ in range(repetitions):
            log(f"  {name} lam {lam}: round {round_ + 1} of {repetitions}")
            for t in threads:
                seconds, (_, stats) = timed(lambda: larch_tvl2.denoise(
                    noisy, lam, neighborhood, threads=t, return_stats=True))
                record["larch_s"][t].append(seconds)
                if lam == "auto":
                    if stats.chosen_lam != chosen:
                        raise RuntimeError(f"{name}: the choice moved with {t} threads "
                                           f"({stats.chosen_lam} against {chosen})")
                    record["sigma"] = stats.sigma
                    seconds, _ = timed(lambda: larch_tvl2.denoise(
                        noisy, chosen, neighborhood, threads=t))
                    record["solve_s"][t].append(seconds)
            seconds, _ = timed(lambda: denoise_tv_chambolle(noisy))
            record["chambolle_default_s"].append(seconds)
            seconds, _ = timed(lambda: denoise_tv_chambolle(noisy, weight=weight))
            record["chambolle_equal_s"].append(seconds)
        records.append(record)
    return records


def max_rss_bytes(command):
    """(maximum resident set in bytes, wall seconds) of command, which must succeed."""
    peak, seconds, status, errors = time_v(command)
    if status != 0:
        raise RuntimeError(f"{' '.join(command)} failed ({status}): {errors.strip()}")
    return peak, seconds


def child(path, lam, neighborhood, threads):
    """What a memory case runs in its own process."""
    image = np.load(path)
    if lam != "none":
        lam = lam if lam == "auto" else float(lam)
        larch_tvl2.denoise(image, lam, int(neighborhood), threads=int(threads))


def measure_memory(rows, tool, threads, work):
    """Peak resident set of Python and the tool on every case, at threads."""
    import tifffile
    from PIL import Image
    records, interpreter = [], {}
    for name, shape, neighborhood, lams in rows:
        noisy = scene(shape)
        npy = os.path.join(work, f"{name}.npy")
        np.save(npy, noisy)
        if noisy.ndim == 2:
            image_file = os.path.join(work, f"{name}.png")
            Image.fromarray(noisy).save(image_file)
        else:
            image_file = os.path.join(work, f"{name}.tif")
            tifffile.imwrite(image_file, noisy)
        out_file = os.path.join(work, "out" + os.path.splitext(image_file)[1])
        pixels = noisy.size
        interpreter[name] = max_rss_bytes([sys.executable, __file__, "--child", npy, "none",
                                        str(neighborhood), str(threads)])[0]
        for lam in lams:
            log(f"  memory {name} lam {lam}")
            roads = [("Python", [sys.executable, __file__, "--child", npy, str(lam),
                                 str(neighborhood), str(threads)])]
            if tool:
                roads.append(("tool", [tool, "denoise", image_file, "-o", out_file, "-q",
                                       "--lambda", str(lam), "--nbhd", str(neighborhood),
                                       "--threads", str(threads)]))
            for road, command in roads:
                peak, seconds = max_rss_bytes(command)
                records.append({"row": name, "shape": list(shape), "lam": lam, "road": road,
                                "neighborhood": neighborhood,
                                "peak_bytes": peak, "bytes_per_pixel": peak / pixels,
                                "wall_s": seconds, "threads": threads})
    return records, interpreter


def case_name(shape, neighborhood):
    """Rows x columns (x planes), as the README and the tool name a volume."""
    extents = list(shape[1:]) + [shape[0]] if len(shape) == 3 else list(shape)
    return " x ".join(map(str, extents)) + f", {neighborhood}-nbhd"


def lam_name(record):
    if record["lam"] == "auto":
        return f"automatic ({record['chosen_lam']:.4g})"
    return f"{record['lam']:g}"


def fmt(median, least, most):
    return f"{median:.0f} ({least:.0f}-{most:.0f})" if median >= 10 else \
        f"{median:.1f} ({least:.1f}-{most:.1f})"


def markdown(timings, memory, interpreter, threads, meta):
    lines = [
        f"Machine: {meta['cpus']} CPUs ({meta['cpu']}), load {meta['load_before']} before and "
        f"{meta['load_after']} after the run; {meta['date']}, the code of commit {meta['commit']}; "
        f"scikit-image {meta['skimage']}, numpy {meta['numpy']}, larch_tvl2 {meta['larch']}.",
        f"`{meta['command']}`: camera scaled to each size (the volume a pan of it), noise 20, "
        f"seed 0; ms, median (least-most) of {meta['repetitions']} rounds. scikit-image's "
        "`denoise_tv_chambolle` is single-threaded numpy: its columns are the same on every "
        "thread count's row. \"equal weight\" is chambolle at the weight whose energy is "
        "Larch's at the row's Lambda (4- and 6-neighbourhood: weight = 1 / (2 * 255 * Lambda)).",
        "",
        "| case | Lambda | threads | `larch_tvl2.denoise` ms | chambolle default ms | "
        "chambolle equal weight ms (weight) | ratio to default | ratio to equal weight |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for r in timings:
        default = spread(r["chambolle_default_s"])
        equal = spread(r["chambolle_equal_s"])
        for t in threads:
            larch = spread(r["larch_s"][t])
            lines.append(
                f"| {case_name(r['shape'], r['neighborhood'])} | {lam_name(r)} | {t} | "
                f"{fmt(*larch)} | {fmt(*default)} | {fmt(*equal)} ({r['weight']:.3g}) | "
                f"{larch[0] / default[0]:.2f} | {larch[0] / equal[0]:.2f} |")
    lines += [
        "",
        "Quality, against the scene before the noise (PSNR in dB; Larch at the row's Lambda on "
        "all threads), and the iterations chambolle ran under its own stopping rule (a relative "
        f"change of its energy under {chambolle_default('eps'):g}, at most "
        f"{chambolle_default('max_num_iter')}):",
        "",
        "| case | Lambda | Larch dB | chambolle default dB (iterations) | "
        "chambolle equal weight dB (iterations) |",
        "|---|---|---|---|---|",
    ]
    for r in timings:
        q, n = r["psnr_db"], r["chambolle_iterations"]
        lines.append(f"| {case_name(r['shape'], r['neighborhood'])} | {lam_name(r)} | "
                     f"{q['larch']:.2f} | {q['default']:.2f} ({n['default']}) | "
                     f"{q['equal']:.2f} ({n['equal']}) |")
    autos = [r for r in timings if r["lam"] == "auto"]
    if autos:
        lines += [
            "",
            "The automatic Lambda's cost: the call with `lam=\"auto\"` less one solve at the "
            "Lambda it chose, divided by that solve (medians of the same rounds):",
            "",
            "| case | threads | sigma | Lambda | automatic ms | one solve ms | choice / solve |",
            "|---|---|---|---|---|---|---|",
        ]
        for r in autos:
            for t in threads:
                auto = spread(r["larch_s"][t])
                solve = spread(r["solve_s"][t])
                lines.append(
                    f"| {case_name(r['shape'], r['neighborhood'])} | {t} | {r['sigma']:.2f} | "
                    f"{r['chosen_lam']:.4g} | {fmt(*auto)} | {fmt(*solve)} | "
                    f"{(auto[0] - solve[0]) / solve[0]:.2f} |")
    if memory:
        shown_threads = memory[0]["threads"]
        lines += [
            "",
            f"Peak memory, `/usr/bin/time -v` (maximum resident set of the whole process), "
            f"{shown_threads} threads: Python loads the `uint8` array with `np.load` and calls "
            "`denoise`; the tool reads the image as PNG (the volume as a multi-page TIFF), "
            "solves and writes it. Bytes a pixel:",
            "",
            "| case | Lambda | Python | tool |",
            "|---|---|---|---|",
        ]
        cases = {}
        for m in memory:
            key = (tuple(m["shape"]), m["neighborhood"], str(m["lam"]))
            cases.setdefault(key, {})[m["road"]] = m
        for (shape, neighborhood, lam), roads in cases.items():
            cells = [f"{roads[r]['bytes_per_pixel']:.1f} ({roads[r]['peak_bytes'] / 2**20:.0f} MiB)"
                     if r in roads else "-" for r in ("Python", "tool")]
            lam_text = "automatic" if lam == "auto" else lam
            lines.append(f"| {case_name(shape, neighborhood)} | {lam_text} | {cells[0]} | "
                         f"{cells[1]} |")
        lines += ["", "The interpreter with numpy, the package and the image, before any "
                  "solve: " + ", ".join(f"{b / 2**20:.0f} MiB ({name})"
                                        for name, b in interpreter.items()) + "."]
    return "\n".join(lines)


# The goals at all cores: (row, Lambda, the chambolle column, the most the
# ratio may be).
GOALS = [("512", 0.5, "default", 1.0), ("512", 0.05, "default", 1.5),
         ("512", "auto", "default", 2.0)] + \
    [(row, lam, "equal", 1.0) for row in ("2048", "4096") for lam in (0.5, 0.05, "auto")] + \
    [(row, "auto", "default", 2.0) for row in ("2048", "4096", "volume")]
MEMORY_GOALS = {2: 70.0, 3: 90.0}  # bytes a pixel at the peak, by dimension


def load_baseline(path):
    """The timings of an earlier run's --json file, keyed by (row, Lambda)."""
    with open(path) as f:
        earlier = json.load(f)
    return {(r["row"], r["lam"]): {int(t): v for t, v in r["larch_s"].items()}
            for r in earlier["timings"]}, earlier["meta"]


def goals(timings, memory, threads, baseline=None):
    """One line per goal that the run measured: the ratio and whether it is met.
    With a baseline (an earlier run), one thread is held to it on every row."""
    lines = []
    most = max(threads)
    for row, lam, column, bound in GOALS:
        record = next((r for r in timings if r["row"] == row and r["lam"] == lam), None)
        if record is None:
            continue
        larch = spread(record["larch_s"][most])[0]
        other = spread(record[f"chambolle_{column}_s"])[0]
        ratio = larch / other
        lines.append(f"- {case_name(record['shape'], record['neighborhood'])}, Lambda "
                     f"{lam_name(record)}: {ratio:.2f} times chambolle "
                     f"{'at its defaults' if column == 'default' else 'at the equal weight'} "
                     f"(goal at most {bound:g}: {'met' if ratio <= bound else 'not met'}; "
                     f"chambolle {record['chambolle_iterations'][column]} iterations, "
                     f"{record['psnr_db'][column]:.2f} dB against Larch's "
                     f"{record['psnr_db']['larch']:.2f})")
    # Per pixel only where the pixels outweigh the interpreter: the worst case
    # of each road and dimension from 2048 x 2048 (2**22 pixels) on.
    worst = {}
    for m in memory:
        if np.prod(m["shape"]) >= 2**22:
            key = (m["road"], len(m["shape"]))
            if key not in worst or m["bytes_per_pixel"] > worst[key]["bytes_per_pixel"]:
                worst[key] = m
    for (road, ndim), m in sorted(worst.items()):
        bound = MEMORY_GOALS[ndim]
        lam = "automatic" if m["lam"] == "auto" else f"{m['lam']:g}"
        lines.append(f"- peak memory, {road}, {ndim}-D: at most {m['bytes_per_pixel']:.1f} bytes "
                     f"a pixel ({case_name(m['shape'], m['neighborhood'])}, Lambda {lam}; goal at "
                     f"most {bound:g}: {'met' if m['bytes_per_pixel'] <= bound else 'not met'})")
    if baseline is not None:
        earlier, meta = baseline
        for r in timings:
            before = earlier.get((r["row"], r["lam"]), {}).get(1)
            if before is None or 1 not in r["larch_s"]:
                continue
            now, then = spread(r["larch_s"][1])[0], spread(before)[0]
            lines.append(f"- one thread, {case_name(r['shape'], r['neighborhood'])}, Lambda "
                         f"{lam_name(r)}: {now:.0f} ms against {then:.0f} ms at commit "
                         f"{meta['commit']} ({now / then:.2f}; goal no slower: "
                         f"{'met' if now <= then else 'not met'})")
    if not lines:
        return ""
    return f"\nAgainst the goals, at {most} threads:\n\n" + "\n".join(lines)


# What the figures measure: the core, the package and the tool. Their last
# commit names the code measured, whatever commits of other files follow it.
MEASURED = ["network", "levels", "solver", "lambda", "python/src", "python/larch_tvl2", "tools"]


def git_commit():
    try:
        commit = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h", "--"] + MEASURED,
                                capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--"] + MEASURED,
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return (commit or "unknown") + (" with changes" if dirty else "")


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def load_average():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def shown_command(argv):
    """The command line as the table shows it: without the options that name
    files, which change no figure."""
    shown, skip = [], False
    for word in argv:
        if skip:
            skip = False
        elif word in ("--json", "--tool", "--baseline"):
            skip = True
        elif not word.startswith(("--json=", "--tool=", "--baseline=")):
            shown.append(word)
    return " ".join(["bench/compare.py"] + shown)


def parse_threads(text):
    values = sorted({int(x) for x in text.split(",") if x.strip()})
    if not values or values[0] < 1:
        raise argparse.ArgumentTypeError("threads: a comma-separated list of counts >= 1")
    return values


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--child":
        child(*sys.argv[2:])
        return
    cores = len(os.sched_getaffinity(0))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="512 x 512 only, 1 and all threads, 3 rounds (under a minute)")
    parser.add_argument("--threads", type=parse_threads,
                        default=sorted({1, min(8, cores), cores}),
                        help="thread counts (default 1, 8 and all cores)")
    parser.add_argument("--rows", default=None,
                        help="comma-separated row names: " + ", ".join(r[0] for r in ROWS))
    parser.add_argument("--repetitions", type=int, default=None,
                        help="rounds per case (default 5; 3 for the large rows and --quick)")
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "tools", "larch"),
                        help="the larch tool for the memory table ('' leaves it out)")
    parser.add_argument("--no-memory", action="store_true", help="leave out the memory table")
    parser.add_argument("--json", help="write every measurement to this file")
    parser.add_argument("--baseline", help="an earlier run's --json file: one thread is held "
                                           "to its times")
    args = parser.parse_args()

    if args.quick:
        rows = QUICK_ROWS
        threads = sorted({1, cores}) if args.threads == sorted({1, min(8, cores), cores}) \
            else args.threads
    else:
        rows, threads = ROWS, args.threads
    if args.rows:
        wanted = args.rows.split(",")
        unknown = [w for w in wanted if w not in {r[0] for r in ROWS}]
        if unknown:
            parser.error(f"unknown rows {unknown}; the rows are "
                         + ", ".join(r[0] for r in ROWS))
        rows = [r for r in ROWS if r[0] in wanted]
    if args.tool and not os.access(args.tool, os.X_OK):
        parser.error(f"no tool at {args.tool} (build it, or give --tool '')")
    if args.repetitions is not None and args.repetitions < 1:
        parser.error("--repetitions must be at least 1")

    import skimage
    meta = {"cpus": cores, "cpu": cpu_model(), "load_before": load_average(),
            "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "commit": git_commit(),
            "skimage": skimage.__version__, "numpy": np.__version__,
            "larch": larch_tvl2.__version__,
            "command": shown_command(sys.argv[1:])}

    timings = []
    reps_used = set()
    for name, shape, neighborhood, lams in rows:
        reps = args.repetitions or (3 if args.quick or np.prod(shape) > 2**20 else 5)
        reps_used.add(reps)
        log(f"{name}: {shape}, {neighborhood}-nbhd, Lambda {lams}, threads {threads}")
        timings += measure_row(name, shape, neighborhood, lams, threads, reps)
    memory, interpreter = [], {}
    if not args.no_memory:
        with tempfile.TemporaryDirectory() as work:
            memory, interpreter = measure_memory(rows, args.tool, max(threads), work)
    meta["load_after"] = load_average()
    meta["repetitions"] = " or ".join(map(str, sorted(reps_used)))

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"meta": meta, "threads": threads, "timings": timings, "memory": memory,
                       "interpreter_bytes": interpreter}, f, indent=1)
    print(markdown(timings, memory, interpreter, threads, meta))
    print(goals(timings, memory, threads,
                load_baseline(args.baseline) if args.baseline else None))


if __name__ == "__main__":
    main()

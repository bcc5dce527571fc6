#!/usr/bin/python3
"""Calibration of the automatic Lambda, and its evaluation.

Run with Debian's Python (numpy, scikit-image 0.19) after building larch_sweep:

    /usr/bin/python3 calibration/calibrate.py [--build build] [--jobs 6] [--out calibration]

Stage 1 (calibration): scikit-image's camera, coins, moon, astronaut (grey),
text and page, with Gaussian noise of deviation 5, 10, 20, 30 and 50 grey levels
(seeded, rounded and clipped to 0..255), are solved for a fine sweep of Lambda,
m / sigma with m = 2^(k/4), k = -8 .. 18, with the 4- and 8-neighbourhoods.
For the 6- and 26-neighbourhoods, which need volumes, each image gives a
64 x 64 x 16 volume: a central crop panned one pixel per slice (a video of a
moving camera), since scikit-image ships no volume that loads without a
download. For each neighbourhood the rule Lambda = (c / sigma) (20 / sigma)^alpha
is fitted: the c and alpha with the best mean PSNR over its cases (the PSNR
between sweep points interpolated in log Lambda). The fitted values go into
lambda/choose.cpp by hand (--stage fit prints them).

Stage 2 (evaluation): photographs outside the calibration set (chelsea,
coffee, rocket, immunohistochemistry, cat, brick, grass, gravel as 256 x 256
grey crops; 48 x 48 x 12 pans for 3-D) at deviation 10, 20 and 30.

Both stages also run the built code's automatic choice (lambda/choose.cpp:
estimated deviation, the rule, SURE among three candidates) and compare it
with the best of the sweep, and scikit-image's denoise_tv_chambolle at its
best weight of a sweep (weight = sigma / 255 * 2^(k/4), k = -8 .. 8) on the
same noisy pixels, its result rounded to 8 bits.

Stage 3 (large): images on which SURE's candidates are solved on boxes of a
fixed size rather than on the board's whole squares: retina (1411 x 1411 grey)
and the hubble deep field (872 x 1000) whole, a 1024 x 1024 mosaic of camera,
astronaut, grass and brick, a 2048 x 2048 mosaic of the 512 x 512 photographs,
and a 160 x 160 x 40 pan of retina, at deviation 10, 20 and 30, with a coarse
sweep (k = -6, -4, .. 10). Each case compares the automatic choice with the
one whose candidates are solved on the board's whole squares ("board").

Every stage reports the board's choice beside the automatic one; on the
calibration and evaluation sets they are the same choice, their images being
small enough for the whole squares.

Writes calibration/calibrate.csv, evaluate.csv, large.csv and results.md.
"""
import argparse
import csv
import math
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np
from skimage import color, data, util
from skimage.restoration import denoise_tv_chambolle

CALIBRATION = ["camera", "coins", "moon", "astronaut", "text", "page"]
EVALUATION = ["chelsea", "coffee", "rocket", "immunohistochemistry", "cat", "brick", "grass",
              "gravel"]
CAL_SIGMAS = [5, 10, 20, 30, 50]
EVAL_SIGMAS = [10, 20, 30]
STEPS = list(range(-8, 19))  # m = 2^(k/4)
LARGE_STEPS = list(range(-6, 11, 2))
LARGE_SIGMAS = [10, 20, 30]
MOSAIC_PHOTOS = ["camera", "moon", "astronaut", "immunohistochemistry", "brick", "grass",
                 "gravel"]
WEIGHT_STEPS = list(range(-8, 9))  # scikit-image weight = (sigma / 255) * 2^(k/4)


def multiple(k):
    return 2.0 ** (k / 4.0)


def grey(name):
    a = getattr(data, name)()
    if a.ndim == 3:
        a = util.img_as_ubyte(color.rgb2gray(a[..., :3]))
    return a.astype(np.uint8)


def crop(a, h, w):
    r0, c0 = (a.shape[0] - h) // 2, (a.shape[1] - w) // 2
    return a[r0:r0 + h, c0:c0 + w]


def pan(a, side, slices):
    """A side x side crop panned one pixel per slice along the columns."""
    r0, c0 = (a.shape[0] - side) // 2, (a.shape[1] - side - slices) // 2
    return np.stack([a[r0:r0 + side, c0 + z:c0 + z + side] for z in range(slices)], axis=2)


def mosaic(names, tiles):
    """A tiles x tiles mosaic of 512 x 512 crops of the named photographs, in turn."""
    crops = [crop(grey(n), 512, 512) for n in names]
    rows = [np.hstack([crops[(i * tiles + j) % len(crops)] for j in range(tiles)])
            for i in range(tiles)]
    return np.vstack(rows)


def large_cases():
    retina = grey("retina")
    scenes = [("retina", retina, 4), ("retina", retina, 8), ("hubble", grey("hubble_deep_field"), 4),
              ("mosaic1024", mosaic(["camera", "astronaut", "grass", "brick"], 2), 4),
              ("mosaic2048", mosaic(MOSAIC_PHOTOS, 4), 4),
              ("retina_pan", pan(retina, 160, 40), 6)]
    for i, (name, clean, nbhd) in enumerate(scenes):
        for sigma in LARGE_SIGMAS:
            yield name, sigma, nbhd, clean, noisy_copy(clean, sigma, 13 + 100 * i + sigma)


def noisy_copy(clean, sigma, seed):
    rng = np.random.default_rng(seed)
    return np.clip(np.round(clean + rng.normal(0, sigma, clean.shape)), 0, 255).astype(np.uint8)


def column_major(a):
    return np.ascontiguousarray(a.transpose(tuple(reversed(range(a.ndim)))))


def run_sweep(args):
    """One case through larch_sweep: the sweep, the automatic choices."""
    tool, name, sigma, nbhd, clean, noisy, steps, workdir = args
    tag = f"{name}-{sigma}-{nbhd}"
    cpath, npath = os.path.join(workdir, tag + ".c"), os.path.join(workdir, tag + ".n")
    column_major(clean).tofile(cpath)
    column_major(noisy).tofile(npath)
    extents = list(clean.shape) + [1] * (3 - clean.ndim)
    lambdas = [f"{multiple(k) / sigma:.10g}" for k in steps]
    out = subprocess.run([tool, "8", *map(str, extents), str(nbhd), cpath, npath, str(sigma),
                          *lambdas], check=True, capture_output=True, text=True,
                         env=dict(os.environ, LARCH_THREADS="1")).stdout
    os.remove(cpath)
    os.remove(npath)
    result = {"name": name, "sigma": sigma, "nbhd": nbhd, "sweep": []}
    for line in out.splitlines():
        f = line.split()
        if f[0] == "estimate":
            result["estimate"] = float(f[1])
        elif f[0] == "sweep":
            result["sweep"].append((float(f[1]), float(f[2]), float(f[3])))
        elif f[0] in ("auto", "given", "board"):
            result[f[0]] = {"sigma": float(f[1]), "lambda": float(f[2]), "method": f[3],
                            "psnr": float(f[4]), "seconds": float(f[5])}
        elif f[0] == "solve":
            result["solve_seconds"] = float(f[2])
    return result


def psnr(a, b):
    mse = np.mean((a.astype(float) - b.astype(float)) ** 2)
    return 10 * math.log10(255.0 ** 2 / mse)


def chambolle_best(args):
    clean, noisy, sigma = args
    best = (-1.0, 0.0)
    f = noisy.astype(float) / 255
    for k in WEIGHT_STEPS:
        w = sigma / 255 * multiple(k)
        u = np.clip(np.round(denoise_tv_chambolle(f, weight=w) * 255), 0, 255)
        best = max(best, (psnr(u, clean), w))
    return best


def cases(names, sigmas, volume, side, slices, seed0):
    for i, name in enumerate(names):
        image = grey(name)
        clean = pan(image, side, slices) if volume else (crop(image, side, side) if side else image)
        for sigma in sigmas:
            yield name, sigma, clean, noisy_copy(clean, sigma, seed0 + 100 * i + sigma)


def read_rows(path):
    with open(path, newline="") as fh:
        rows = list(csv.DictReader(fh))
    for r in rows:
        r["psnr"] = [float(r[f"psnr_m{multiple(k):.4g}"]) for k in STEPS]
        r["sure"] = [float(r[f"sure_m{multiple(k):.4g}"]) for k in STEPS]
    return rows


def position(m):
    """The fractional sweep index of the multiple m (Lambda = m / sigma)."""
    return min(max(4 * math.log2(m) - STEPS[0], 0.0), len(STEPS) - 1.0)


def interpolate(values, x):
    j = min(int(math.floor(x)), len(STEPS) - 2)
    return values[j] + (x - j) * (values[j + 1] - values[j])


def rule(c, alpha, sigma):
    """The multiple m of Lambda = m / sigma the rule gives (8-bit sigma)."""
    return c * (sigma / 20.0) ** (-alpha)


def fit(rows):
    """c and alpha of Lambda = (c / sigma) (20 / sigma)^alpha with the least mean
    loss against each case's best (the deviation known, PSNR interpolated
    between sweep points), and the rule's loss with the deviation estimated."""
    best = None
    for alpha in np.arange(0.0, 0.61, 0.05):
        for log2c in np.arange(-2.0, 3.5, 0.02):
            c = 2.0 ** log2c
            loss = [max(r["psnr"]) - interpolate(r["psnr"], position(rule(c, alpha,
                                                                        float(r["sigma"]))))
                    for r in rows]
            if best is None or np.mean(loss) < best[0]:
                best = (float(np.mean(loss)), float(alpha), c)
    _, alpha, c = best
    loss = []
    for r in rows:
        sigma, estimate = float(r["sigma"]), float(r["sigma_estimate"])
        m = rule(c, alpha, estimate) * sigma / estimate
        loss.append(max(r["psnr"]) - interpolate(r["psnr"], position(m)))
    return c, alpha, best[0], (float(np.mean(loss)), float(max(loss)))


def report(out):
    """results.md: a summary per set and neighbourhood, then every case."""
    lines = []
    for stage, title in (("calibrate", "Calibration set"), ("evaluate", "Evaluation set")):
        path = os.path.join(out, stage + ".csv")
        if not os.path.exists(path):
            continue
        rows = read_rows(path)
        lines += [f"### {title}", "",
                  "| nbhd | cases | auto loss mean dB | auto loss worst dB | auto time / solve |"
                  " auto - board worst dB | Larch best PSNR | chambolle best PSNR |",
                  "|---|---|---|---|---|---|---|---|"]
        for nbhd in ("4", "8", "6", "26"):
            sel = [r for r in rows if r["nbhd"] == nbhd]
            if not sel:
                continue
            loss = [float(r["auto_loss_db"]) for r in sel]
            ratio = np.mean([float(r["auto_seconds"]) / max(float(r["solve_seconds"]), 1e-9)
                             for r in sel])
            apart = max(abs(float(r["auto_psnr"]) - float(r["board_psnr"])) for r in sel)
            lines.append(f"| {nbhd} | {len(sel)} | {np.mean(loss):.2f} | {max(loss):.2f} | "
                         f"{ratio:.1f} | {apart:.3f} | "
                         f"{np.mean([float(r['best_psnr']) for r in sel]):.2f} | "
                         f"{np.mean([float(r['tv_chambolle_psnr']) for r in sel]):.2f} |")
        lines += ["", "| image | sigma | nbhd | sigma est. | best Lambda | best PSNR | auto Lambda |"
                  " auto PSNR | loss dB | noisy PSNR | chambolle weight | chambolle PSNR |",
                  "|---|---|---|---|---|---|---|---|---|---|---|---|"]
        for r in rows:
            lines.append("| " + " | ".join(r[k] for k in (
                "image", "sigma", "nbhd", "sigma_estimate", "best_lambda", "best_psnr",
                "auto_lambda", "auto_psnr", "auto_loss_db", "noisy_psnr", "tv_chambolle_weight",
                "tv_chambolle_psnr")) + " |")
        lines.append("")
    path = os.path.join(out, "large.csv")
    if os.path.exists(path):
        with open(path, newline="") as fh:
            rows = list(csv.DictReader(fh))
        lines += ["### Large images", "",
                  "SURE's candidates on boxes of a fixed size (auto) and on the board's whole "
                  "squares (board); PSNR in dB, times over one solve at the automatic Lambda, "
                  "1 thread; best of the coarse sweep.", "",
                  "| image | size | sigma | nbhd | sigma est. | best Lambda | best PSNR | auto Lambda |"
                  " auto PSNR | board Lambda | board PSNR | auto - board dB | auto time / solve |"
                  " board time / solve |", "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
        for r in rows:
            solve = max(float(r["solve_seconds"]), 1e-9)
            lines.append("| " + " | ".join(r[k] for k in (
                "image", "size", "sigma", "nbhd", "sigma_estimate", "best_lambda", "best_psnr",
                "auto_lambda", "auto_psnr", "board_lambda", "board_psnr")) +
                f" | {float(r['auto_psnr']) - float(r['board_psnr']):.3f} | "
                f"{float(r['auto_seconds']) / solve:.2f} | {float(r['board_seconds']) / solve:.2f} |")
        apart = [float(r["auto_psnr"]) - float(r["board_psnr"]) for r in rows]
        lines += ["", f"auto - board: mean {np.mean(apart):.3f} dB, least {min(apart):.3f}, "
                  f"most {max(apart):.3f}.", ""]
    with open(os.path.join(out, "results.md"), "w") as fh:
        fh.write("\n".join(lines))
    print("wrote", os.path.join(out, "results.md"))


def print_fit(path):
    rows = read_rows(path)
    for nbhd in ("4", "8", "6", "26"):
        sel = [r for r in rows if r["nbhd"] == nbhd]
        if not sel:
            continue
        c, alpha, known, (mean, worst) = fit(sel)
        print(f"nbhd {nbhd}: c = {c:.3f}, alpha = {alpha:.2f}; the rule alone loses "
              f"{known:.3f} dB on average with the deviation known, {mean:.3f} (worst {worst:.2f})"
              " with it estimated")


def run_large(tool, jobs, work, out):
    """Stage 3: large.csv."""
    runs, originals = [], {}
    for name, sigma, nbhd, clean, noisy in large_cases():
        runs.append((tool, name, sigma, nbhd, clean, noisy, LARGE_STEPS, work))
        originals[(name, sigma, nbhd)] = clean
    with ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(run_sweep, runs))
    path = os.path.join(out, "large.csv")
    with open(path, "w", newline="") as fh:
        w = csv.writer(fh)
        w.writerow(["image", "size", "sigma", "nbhd", "sigma_estimate", "best_lambda", "best_psnr",
                    "auto_lambda", "auto_psnr", "auto_seconds", "board_lambda", "board_psnr",
                    "board_seconds", "solve_seconds"])
        for r in results:
            lam, p, _ = max(r["sweep"], key=lambda t: t[1])
            shape = originals[(r["name"], r["sigma"], r["nbhd"])].shape
            w.writerow([r["name"], " x ".join(map(str, shape)), r["sigma"], r["nbhd"],
                        f"{r['estimate']:.3f}", f"{lam:.5g}", f"{p:.3f}",
                        f"{r['auto']['lambda']:.5g}", f"{r['auto']['psnr']:.3f}",
                        f"{r['auto']['seconds']:.3f}", f"{r['board']['lambda']:.5g}",
                        f"{r['board']['psnr']:.3f}", f"{r['board']['seconds']:.3f}",
                        f"{r['solve_seconds']:.3f}"])
    print(f"wrote {path}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--nbhd", type=int, nargs="*", default=[4, 8, 6, 26])
    parser.add_argument("--stage", choices=["all", "calibrate", "evaluate", "large", "fit", "report"],
                        default="all")
    a = parser.parse_args()
    tool = os.path.abspath(os.path.join(a.build, "calibration", "larch_sweep"))
    work = tempfile.mkdtemp(prefix="larch-calibration-")
    plans = {"calibrate": [(4, False, 0, 0), (8, False, 0, 0), (6, True, 64, 16),
                           (26, True, 64, 16)],
             "evaluate": [(4, False, 256, 0), (8, False, 256, 0), (6, True, 48, 12),
                          (26, True, 48, 12)]}
    if a.stage == "fit":
        return print_fit(os.path.join(a.out, "calibrate.csv"))
    if a.stage == "report":
        return report(a.out)
    stages = ["calibrate", "evaluate", "large"] if a.stage == "all" else [a.stage]
    for stage in stages:
        if stage == "large":
            run_large(tool, a.jobs, work, a.out)
            continue
        names, sigmas = (CALIBRATION, CAL_SIGMAS) if stage == "calibrate" else (EVALUATION,
                                                                                EVAL_SIGMAS)
        jobs, originals = [], {}
        for nbhd, volume, side, slices in plans[stage]:
            if nbhd not in a.nbhd:
                continue
            for name, sigma, clean, noisy in cases(names, sigmas, volume, side, slices,
                                                   1 if stage == "calibrate" else 7):
                jobs.append((tool, name, sigma, nbhd, clean, noisy, STEPS, work))
                originals[(name, sigma, nbhd)] = (clean, noisy)
        with ThreadPoolExecutor(a.jobs) as pool:
            results = list(pool.map(run_sweep, jobs))
        # denoise_tv_chambolle once per image and noise (2-D with the 4-nbhd's cases, 3-D with the 6's)
        keys = sorted({(k[0], k[1], 4 if k[2] in (4, 8) else 6) for k in originals})
        for k in keys:
            originals.setdefault(k, originals.get((k[0], k[1], 8 if k[2] == 4 else 26)))
        with ProcessPoolExecutor(a.jobs) as pool:
            tv = dict(zip(keys, pool.map(chambolle_best, [originals[k] + (k[1],) for k in keys])))
        path = os.path.join(a.out, stage + ".csv")
        with open(path, "w", newline="") as fh:
            w = csv.writer(fh)
            w.writerow(["image", "sigma", "nbhd", "sigma_estimate", "best_lambda", "best_psnr",
                        "auto_lambda", "auto_method", "auto_psnr", "auto_loss_db",
                        "auto_seconds", "solve_seconds", "board_lambda", "board_psnr",
                        "board_seconds", "given_sigma_lambda", "given_sigma_psnr",
                        "noisy_psnr", "tv_chambolle_weight", "tv_chambolle_psnr"]
                       + [f"psnr_m{multiple(k):.4g}" for k in STEPS]
                       + [f"sure_m{multiple(k):.4g}" for k in STEPS])
            for r in results:
                lam, p, _ = max(r["sweep"], key=lambda t: t[1])
                clean, noisy = originals[(r["name"], r["sigma"], r["nbhd"])]
                twin = (r["name"], r["sigma"], 4 if r["nbhd"] in (4, 8) else 6)
                cp, cw = tv[twin]
                w.writerow([r["name"], r["sigma"], r["nbhd"], f"{r['estimate']:.3f}",
                            f"{lam:.5g}", f"{p:.3f}", f"{r['auto']['lambda']:.5g}",
                            r["auto"]["method"], f"{r['auto']['psnr']:.3f}",
                            f"{p - r['auto']['psnr']:.3f}", f"{r['auto']['seconds']:.3f}",
                            f"{r['solve_seconds']:.3f}", f"{r['board']['lambda']:.5g}",
                            f"{r['board']['psnr']:.3f}", f"{r['board']['seconds']:.3f}",
                            f"{r['given']['lambda']:.5g}",
                            f"{r['given']['psnr']:.3f}", f"{psnr(noisy, clean):.3f}",
                            f"{cw:.5g}", f"{cp:.3f}"]
                           + [f"{t[1]:.3f}" for t in r["sweep"]]
                           + [f"{t[2]:.6g}" for t in r["sweep"]])
        print(f"wrote {path}")
        if stage == "calibrate":
            print_fit(path)
    os.rmdir(work)
    report(a.out)


if __name__ == "__main__":
    sys.exit(main())

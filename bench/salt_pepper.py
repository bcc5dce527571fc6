"""Salt-and-pepper noise on scikit-image's camera and coins: TV-L1 against TV-L2
and scipy.ndimage's median filter, each at its best setting on a small grid,
PSNR and time. Run with the package installed (python/run_tests.sh's venv):

    build/python/venv/bin/python bench/salt_pepper.py [--pictures docs]

--pictures DIR also writes the README's pictures: a 192 x 192 part of camera
with 10 % of its pixels salt and pepper, and the three results on it, as
DIR/salt_pepper_{noisy,l2,median,l1}.png."""
import argparse
import time
from pathlib import Path

import numpy as np
import scipy.ndimage as ndi
from skimage import data, io
from skimage.metrics import peak_signal_noise_ratio as psnr

import larch_tvl2 as larch

L1_GRID = (1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0)
L2_GRID = (0.005, 0.01, 0.02, 0.04, 0.08)
MEDIAN_SIZES = (3, 5, 7)
PICTURE = (slice(40, 232), slice(180, 372))  # the camera and the man's head


def timed(run, repeats=3):
    """(result, fastest, slowest seconds) of repeats calls."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return result, min(times), max(times)


def best(clean, make, settings):
    """The setting of best PSNR against clean, with make(setting)'s result."""
    scores = {s: psnr(clean, make(s)) for s in settings}
    return max(scores, key=scores.get)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pictures", type=Path, help="write the README's pictures here")
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    threads = args.threads
    l1 = lambda f, lam: larch.denoise(f, lam, 8, data="l1", threads=threads)
    l2 = lambda f, lam: larch.denoise(f, lam, 8, threads=threads)
    median = lambda f, size: ndi.median_filter(f, size=size)
    for name in ("camera", "coins"):
        clean = getattr(data, name)()
        for fraction in (0.1, 0.3):
            noisy = clean.copy()
            hit = rng.random(clean.shape) < fraction
            noisy[hit] = np.where(rng.random(hit.sum()) < 0.5, 0, 255)
            results = {}
            line = f"{name} {int(fraction * 100)}%: noisy {psnr(clean, noisy):.2f}"
            for method, make, grid in (("L1", l1, L1_GRID), ("L2", l2, L2_GRID),
                                       ("median", median, MEDIAN_SIZES)):
                setting = best(clean, lambda s: make(noisy, s), grid)
                out, fastest, slowest = timed(lambda: make(noisy, setting))
                results[method] = out
                line += (f" | {method} {setting} {psnr(clean, out):.2f} dB "
                         f"{fastest:.3f}-{slowest:.3f} s")
            print(line, flush=True)
            if args.pictures and name == "camera" and fraction == 0.1:
                args.pictures.mkdir(parents=True, exist_ok=True)
                for label, image in (("noisy", noisy), ("l2", results["L2"]),
                                     ("median", results["median"]), ("l1", results["L1"])):
                    io.imsave(args.pictures / f"salt_pepper_{label}.png", image[PICTURE],
                              check_contrast=False)


if __name__ == "__main__":
    main()

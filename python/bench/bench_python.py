"""larch.denoise_tv against scikit-image's denoise_tv_chambolle on one 512 x 512
photograph, and the Python layer's cost against the core's own time.

    python bench_python.py [--threads N]

Noise: Gaussian, deviation 0.08 of the intensity range, on scikit-image's
camera (512 x 512, uint8), rounded back to uint8. Each method at weight 0.1
(both defaults) and at the weight of its best PSNR on a grid of weights.
"""
import argparse
import time

import numpy as np
from skimage import data, util
from skimage.metrics import peak_signal_noise_ratio as psnr
from skimage.restoration import denoise_tv_chambolle

import larch_tvl2 as larch

WEIGHTS = [0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0.1, 0.12, 0.15, 0.2]


def timed(function, repeats=3):
    best, result = None, None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    threads = parser.parse_args().threads

    clean = data.camera()
    reference = util.img_as_float(clean)
    rng = np.random.default_rng(0)
    noisy = util.img_as_ubyte(np.clip(reference + rng.normal(0, 0.08, clean.shape), 0, 1))
    print(f"image {clean.shape} uint8, noise 0.08, PSNR noisy {psnr(reference, util.img_as_float(noisy)):.2f} dB, "
          f"larch threads {threads}")

    methods = {
        "larch.denoise_tv": lambda w: larch.denoise_tv(noisy, w, threads=threads),
        "denoise_tv_chambolle": lambda w: denoise_tv_chambolle(noisy, weight=w),
    }
    for name, run in methods.items():
        best = max(WEIGHTS, key=lambda w: psnr(reference, run(w)))
        for label, weight in (("default", 0.1), ("tuned", best)):
            seconds, out = timed(lambda: run(weight))
            print(f"{name:22s} {label:8s} weight {weight:5.2f}  PSNR {psnr(reference, out):6.2f} dB"
                  f"  {seconds * 1000:8.1f} ms")

    # The Python layer: the wall time of a call against the core's own phase
    # times (processor time of the calling thread on the serial road).
    lam = larch.lambda_from_weight(0.1, 255)
    for image, label in ((noisy, "uint8 512x512"), (noisy[:64, :64].copy(), "uint8 64x64")):
        walls, cores = [], []
        for _ in range(20):
            start = time.perf_counter()
            _, stats = larch.denoise(image, lam, threads=1, return_stats=True)
            walls.append(time.perf_counter() - start)
            cores.append(stats.prepare_seconds + stats.general_init_seconds + stats.solve_seconds)
        wall, core = float(np.median(walls)), float(np.median(cores))
        print(f"overhead {label}: call {wall * 1000:.2f} ms, core {core * 1000:.2f} ms, "
              f"layer {(wall - core) * 1000:.3f} ms ({(wall - core) / wall * 100:.1f} %)")


if __name__ == "__main__":
    main()

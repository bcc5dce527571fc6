"""Voxel spacing on images sampled coarser along one axis: scikit-image's camera,
coins and moon keeping every 2nd or 3rd row, Gaussian noise of 20 grey levels
(seed 0), solved with and without spacing=(step, 1), the automatic Lambda and
the best of a sweep around it (0.35 to 2.83 times, factors of sqrt(2)); PSNR
against the clean rows. Run with the package installed (python/run_tests.sh's
venv): build/python/venv/bin/python bench/spacing.py"""
import numpy as np
from skimage import data
from skimage.metrics import peak_signal_noise_ratio as psnr

import larch_tvl2 as larch

FACTORS = (0.35, 0.5, 0.71, 1.0, 1.41, 2.0, 2.83)


def main():
    rng = np.random.default_rng(0)
    print("| image | rows kept | nbhd | auto, no spacing | best, no spacing | auto, spacing | best, spacing |")
    print("|---|---|---|---|---|---|---|")
    for name in ("camera", "coins", "moon"):
        full = getattr(data, name)()
        for step in (2, 3):
            clean = full[::step, :]
            noisy = np.clip(np.rint(clean + rng.normal(0, 20, clean.shape)), 0, 255).astype(np.uint8)
            for nbhd in (4, 8):
                cells = []
                for spacing in (None, (step, 1)):
                    u, stats = larch.denoise(noisy, "auto", nbhd, spacing=spacing, return_stats=True)
                    best = max(psnr(clean, larch.denoise(noisy, m * stats.chosen_lam, nbhd,
                                                         spacing=spacing)) for m in FACTORS)
                    cells += [f"{psnr(clean, u):.2f}", f"{best:.2f}"]
                print(f"| {name} | 1 in {step} | {nbhd} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()

"""Edge-aware denoising with arc_weights: the noisy red channel of
scikit-image's astronaut, with the clean green channel as the guide. Every
arc of the 8-neighbourhood weighs its preset weight divided by
1 + (|g(q) - g(p)| / k)^2, g the guide along the arc from p to q, so that TV
is cheap across the guide's edges and they are kept. Plain TV and the guided
one each take their best Lambda on a small grid against the clean channel;
the PSNR of both and the picture docs/arc_weights.png (noisy, plain TV,
guided TV, clean; a 160 x 160 crop) come from this script.

Run with the package installed (python/run_tests.sh's venv):
    build/venv/bin/python docs/arc_weights_recipe.py
"""
import pathlib
import time

import numpy as np
from skimage import data, io
from skimage.metrics import peak_signal_noise_ratio as psnr

import larch_tvl2 as larch


def guided_weights(guide, connectivity, k):
    """(columns, *guide.shape): each preset weight over 1 + (|step of the
    guide along the arc| / k)^2; arcs that leave the image get the edge
    pixel's own value (unused)."""
    offsets, base = larch.neighborhood(connectivity)
    g = guide.astype(np.float64)
    padded = np.pad(g, 1, mode="edge")
    rows, cols = g.shape
    weights = np.empty((len(offsets), rows, cols))
    for j, ((dy, dx), b) in enumerate(zip(offsets, base)):
        head = padded[1 + dy:1 + dy + rows, 1 + dx:1 + dx + cols]
        weights[j] = b / (1 + (np.abs(head - g) / k) ** 2)
    return weights


def best(run, lams, clean):
    scores = {lam: psnr(clean, run(lam)) for lam in lams}
    lam = max(scores, key=scores.get)
    return lam, scores[lam]


def main():
    rgb = data.astronaut()
    clean, guide = rgb[..., 0], rgb[..., 1]
    rng = np.random.default_rng(0)
    noisy = np.clip(clean + rng.normal(0, 30, clean.shape), 0, 255).astype(np.uint8)
    lams = (0.004, 0.006, 0.008, 0.011, 0.016, 0.023, 0.032, 0.045, 0.064, 0.09, 0.128)

    plain_lam, plain_psnr = best(lambda lam: larch.denoise(noisy, lam, 8, threads=4), lams, clean)
    results = {}
    for k in (5, 10, 20, 40):
        w = guided_weights(guide, 8, k)
        results[k] = best(lambda lam: larch.denoise(noisy, lam, 8, arc_weights=w, threads=4),
                          lams, clean)
    k = max(results, key=lambda key: results[key][1])
    guided_lam, guided_psnr = results[k]
    w = guided_weights(guide, 8, k)

    def timed(run):
        times = []
        for _ in range(3):
            start = time.perf_counter()
            result = run()
            times.append(time.perf_counter() - start)
        return result, min(times), max(times)
    guided, *guided_times = timed(lambda: larch.denoise(noisy, guided_lam, 8, arc_weights=w,
                                                        threads=4))
    plain, *plain_times = timed(lambda: larch.denoise(noisy, plain_lam, 8, threads=4))

    print(f"noisy {psnr(clean, noisy):.2f} dB")
    print(f"plain TV, 8 neighbours: {plain_psnr:.2f} dB at Lambda {plain_lam}")
    for key, (lam, score) in results.items():
        print(f"guided TV, k = {key}: {score:.2f} dB at Lambda {lam}")
    print("time, 3 runs on 4 threads: plain {:.3f} to {:.3f} s, guided {:.3f} to {:.3f} s"
          .format(*plain_times, *guided_times))

    crop = (slice(60, 220), slice(160, 320))
    strip = np.concatenate([noisy[crop], plain[crop], guided[crop], clean[crop]], axis=1)
    out = pathlib.Path(__file__).resolve().parent / "arc_weights.png"
    io.imsave(out, strip, check_contrast=False)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()

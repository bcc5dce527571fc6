"""The cost of per-arc weights: a 2048 x 2048 uint8 image with the
8-neighbourhood, plain (the compact engine) against arc_weights equal to the
columns' weights (the network road, the same result), 4 threads, the fastest
and slowest of 3 runs. Run with the package installed (python/run_tests.sh's
venv)."""
import time

import numpy as np

import larch_tvl2 as larch

rng = np.random.default_rng(0)
f = np.clip(np.indices((2048, 2048)).sum(0) % 256 + rng.normal(0, 20, (2048, 2048)), 0, 255)
f = f.astype(np.uint8)
offsets, weights = larch.neighborhood(8)
w = np.broadcast_to(weights[:, None, None], (8, 2048, 2048))


def timed(run):
    times = []
    for _ in range(3):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times), max(times)


print("plain: %.2f to %.2f s" % timed(lambda: larch.denoise(f, 0.05, 8, threads=4)))
print("arc_weights: %.2f to %.2f s" % timed(lambda: larch.denoise(f, 0.05, 8, arc_weights=w,
                                                                  threads=4)))

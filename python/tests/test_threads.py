"""Calls from several Python threads at once, and the solver's own threads."""
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import larch_tvl2 as larch


def workload():
    rng = np.random.default_rng(21)
    jobs = []
    for k in range(16):
        shape = (60 + 7 * k, 50 + 3 * k) if k % 4 else (20, 18, 6 + k % 3)
        dtype = (np.uint8, np.uint16, np.bool_, np.float32)[k % 4] if k % 4 else np.uint8
        base = rng.normal(0.5, 0.25, shape)
        if dtype is np.bool_:
            image = base > 0.5
        elif dtype is np.float32:
            image = base.astype(np.float32)
        else:
            image = np.clip(base * np.iinfo(dtype).max, 0, np.iinfo(dtype).max).astype(dtype)
        lam = {np.uint8: 0.05, np.uint16: 0.001, np.bool_: 0.5, np.float32: 8.0}[dtype]
        if k % 3 == 0:
            lam = lam * rng.uniform(0.5, 1.5, shape)
        nbhd = (8 if len(shape) == 2 else 26) if k % 2 else None
        jobs.append((image, lam, nbhd))
    return jobs


def test_eight_threads_at_once_equal_one_after_another():
    jobs = workload()
    serial = [larch.denoise(image, lam, nbhd, threads=1) for image, lam, nbhd in jobs]
    start = threading.Barrier(8)

    def run(index):
        start.wait()  # all eight begin together
        results = []
        for image, lam, nbhd in jobs[index::8] + jobs[(index + 3) % 8::8]:
            results.append(larch.denoise(image, lam, nbhd, threads=1 + index % 3))
        return results

    with ThreadPoolExecutor(max_workers=8) as pool:
        concurrent = list(pool.map(run, range(8)))
    for index, results in enumerate(concurrent):
        expected = [serial[i] for i in list(range(index, 16, 8)) + list(range((index + 3) % 8, 16, 8))]
        for got, want in zip(results, expected):
            assert got.dtype == want.dtype
            np.testing.assert_array_equal(got, want)


def test_solver_threads_do_not_change_the_result():
    image = np.clip(np.random.default_rng(5).normal(120, 40, (300, 260)), 0, 255).astype(np.uint8)
    one, stats_one = larch.denoise(image, 0.03, 8, threads=1, return_stats=True)
    many, stats_many = larch.denoise(image, 0.03, 8, threads=4, return_stats=True)
    np.testing.assert_array_equal(one, many)
    assert stats_one.threads == 1 and stats_many.threads == 4


def test_the_interpreter_runs_while_the_solver_does(runs_without_the_lock):
    image = np.clip(np.random.default_rng(6).normal(30000, 9000, (400, 400)), 0,
                    65535).astype(np.uint16)
    runs_without_the_lock(lambda: larch.denoise(image, 0.0005, 8, threads=1))

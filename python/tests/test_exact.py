"""Exactness by enumeration: on tiny images every candidate image between
min(f) and max(f) is tried, and the result must be the pointwise-smallest
minimiser of the energy."""
import itertools

import numpy as np
import pytest

import larch_tvl2 as larch


def all_candidates(low, high, shape):
    levels = np.arange(low, high + 1, dtype=np.float64)
    grid = np.array(list(itertools.product(levels, repeat=int(np.prod(shape)))))
    return grid.reshape((-1, *shape), order="C")


def energies(candidates, f, lam, offsets, weights, data="l2"):
    f = np.asarray(f, dtype=np.float64)
    misfit = np.abs(candidates - f) if data == "l1" else (candidates - f) ** 2
    total = np.sum(np.asarray(lam, dtype=np.float64) * misfit,
                   axis=tuple(range(1, candidates.ndim)))
    for d, w in zip(offsets, weights):
        src = (slice(None),) + tuple(slice(max(0, -k), n - max(0, k)) for k, n in zip(d, f.shape))
        dst = (slice(None),) + tuple(slice(max(0, k), n - max(0, -k)) for k, n in zip(d, f.shape))
        diff = np.maximum(candidates[src] - candidates[dst], 0)
        total = total + w * diff.sum(axis=tuple(range(1, candidates.ndim)))
    return total


ASYMMETRIC = (np.array([[1, 0], [-1, 0], [0, 1], [0, -1], [1, 1], [-1, -1]]),
              np.array([0.9, 0.4, 1.3, 0.2, 0.7, 0.5]))

CASES = [
    # image, lam (number or map), neighborhood
    (np.array([[0, 3], [4, 1]], np.uint8), 0.37, 4),
    (np.array([[0, 3], [4, 1]], np.uint8), 0.11, 8),
    (np.array([[5, 0, 2], [1, 5, 4]], np.uint8), 0.29, 4),
    (np.array([[5, 0, 2], [1, 5, 4]], np.uint8), 0.83, 8),
    (np.array([[5, 0, 2], [1, 5, 4]], np.uint8), 0.23, ASYMMETRIC),
    (np.array([[2, 0, 3], [1, 3, 0]], np.uint8), np.array([[0.3, 0, 1.7], [0.05, 0.9, 0.41]]), 8),
    (np.array([[1003, 1000, 1002], [1001, 1003, 1000]], np.uint16), 0.31, 4),
    (np.array([[1003, 1000], [1001, 1002]], np.uint16), np.array([[0.2, 0.7], [0.0, 1.1]]), 4),
    (np.array([[1, 0, 1], [0, 1, 1]], np.bool_), 0.45, 4),
    (np.array([[1, 0, 1], [0, 1, 0]], np.bool_), np.array([[0.1, 2.0, 0.3], [0.8, 0.2, 1.5]]), 8),
    (np.array([[[0, 2], [1, 2]], [[2, 0], [1, 1]]], np.uint8), 0.4, 6),
    (np.array([[[0, 2], [1, 2]], [[2, 0], [1, 1]]], np.uint8), 0.9, 26),
]


@pytest.mark.parametrize("image,lam,nbhd", CASES)
def test_pointwise_smallest_minimiser(image, lam, nbhd):
    offsets, weights = nbhd if isinstance(nbhd, tuple) else larch.neighborhood(nbhd)
    f = image.astype(np.float64)
    candidates = all_candidates(int(f.min()), int(f.max()), f.shape)
    e = energies(candidates, f, lam, offsets, weights)
    best = e.min()
    minimisers = candidates[e <= best + 1e-9]
    smallest = minimisers.min(axis=0)
    out = larch.denoise(image, lam, nbhd)
    assert out.dtype == image.dtype
    np.testing.assert_array_equal(out.astype(np.float64), smallest)
    # The energy of the answer is the least: a check on the enumeration itself.
    assert energies(out.astype(np.float64)[None], f, lam, offsets, weights)[0] == pytest.approx(best)


def test_float_image_on_its_grid_is_exact():
    # Values on the grid of the image's range: the result is the exact
    # minimiser among images on that grid, which the integer solve gives.
    rng = np.random.default_rng(8)
    levels = rng.integers(0, 65536, (6, 5))
    levels.flat[[0, 1]] = 0, 65535
    low, step = -2.0, 0.125 / 65535  # the range is 65535 steps
    image = low + levels * step
    lam = 3.0
    expected = larch.denoise(levels.astype(np.uint16), lam * step)
    out = larch.denoise(image, lam)
    np.testing.assert_allclose(out, low + expected * step, rtol=0, atol=step * 1e-6)


@pytest.mark.parametrize("scale", [1e-8, 1e-4, 1.0, 1e4, 1e8])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int32, np.float64])
def test_tiny_weights_join_the_free_half_to_the_held_one(dtype, scale):
    # The left half held by a map, the right half free (Lambda 0), joined by
    # weights far below 1e-5: the only minimiser is the held level everywhere.
    # Were the weights taken for no arcs, the free half would drop to the
    # lowest level. The same problem at scales from 1e-8 to 1e8.
    y, x = np.mgrid[0:8, 0:8]
    image = np.where(x < 4, 100, 20 + 30 * ((x * y + y) % 7)).astype(dtype)
    lam = np.where(x < 4, scale, 0.0)
    offsets, _ = larch.neighborhood(4)
    weights = np.full(len(offsets), 5e-6 * scale)
    out = larch.denoise(image, lam, (offsets, weights))
    # A float image is solved on the grid of its range, 180 / 65535 apart.
    np.testing.assert_allclose(out, 100, rtol=0, atol=180 / 65535 if dtype == np.float64 else 0)


# TV-L1 ties often; dyadic Lambdas make the ties exact, so the pointwise
# smallest of the minimisers is well defined. A lone pixel in the
# 4-neighbourhood with Lambda 4 weighs its data term against its boundary
# exactly.
L1_CASES = [
    (np.array([[0, 0, 0], [0, 3, 0], [0, 0, 0]], np.uint8), 4.0, 4),
    (np.array([[3, 3, 3], [3, 0, 3], [3, 3, 3]], np.uint8), 4.0, 4),
    (np.array([[5, 0, 2], [1, 5, 4]], np.uint8), 0.5, 8),
    (np.array([[5, 0, 2], [1, 5, 4]], np.uint8), 0.25, ASYMMETRIC),
    (np.array([[2, 0, 3], [1, 3, 0]], np.uint8), np.array([[0.25, 0, 2], [0.5, 1, 1.5]]), 8),
    (np.array([[1003, 1000, 1002], [1001, 1003, 1000]], np.uint16), 1.0, 4),
    (np.array([[1003, 1000], [1001, 1002]], np.int32), np.array([[0.25, 0.75], [0.0, 1.0]]), 4),
    (np.array([[1, 0, 1], [0, 1, 1]], np.bool_), 0.5, 4),
    (np.array([[[0, 2], [1, 2]], [[2, 0], [1, 1]]], np.uint8), 1.0, 6),
    (np.array([[[0, 2], [1, 2]], [[2, 0], [1, 1]]], np.uint8), 0.5, 26),
]


@pytest.mark.parametrize("image,lam,nbhd", L1_CASES)
def test_l1_pointwise_smallest_minimiser(image, lam, nbhd):
    offsets, weights = nbhd if isinstance(nbhd, tuple) else larch.neighborhood(nbhd)
    f = image.astype(np.float64)
    candidates = all_candidates(int(f.min()), int(f.max()), f.shape)
    e = energies(candidates, f, lam, offsets, weights, "l1")
    smallest = candidates[e <= e.min() + 1e-9].min(axis=0)
    for threads in (1, 16):
        out = larch.denoise(image, lam, nbhd, data="l1", threads=threads)
        assert out.dtype == image.dtype
        np.testing.assert_array_equal(out.astype(np.float64), smallest)


def test_l1_float_image_keeps_its_lambda_on_the_grid():
    # Both terms scale with the grid step, so a float image on its grid gives
    # the integer levels' answer for the same Lambda.
    rng = np.random.default_rng(3)
    levels = rng.integers(0, 65536, (7, 6))
    levels.flat[[0, 1]] = 0, 65535
    step = 1.0 / 65535
    expected = larch.denoise(levels.astype(np.uint16), 0.75, data="l1")
    out = larch.denoise(levels * step, 0.75, data="l1")
    np.testing.assert_allclose(out, expected * step, rtol=0, atol=step * 1e-6)


@pytest.mark.parametrize("data,lam,message", [
    ("l3", 1.0, "data must be 'l2' or 'l1', not 'l3'"),
    (1, 1.0, "data must be 'l2' or 'l1', not 1"),
    ("l1", "auto", "data='l1' needs lam"),
])
def test_bad_data_term_is_named(data, lam, message):
    with pytest.raises(ValueError, match=message):
        larch.denoise(np.zeros((3, 3), np.uint8), lam, data=data)

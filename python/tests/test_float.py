"""Floating images: the 2**16-level grid and lam in the image's units."""
import numpy as np
import pytest

import larch_tvl2 as larch


def photo_like(shape, seed):
    rng = np.random.default_rng(seed)
    grid = np.indices(shape).sum(axis=0) / sum(shape)
    return 0.3 + 0.4 * (grid > 0.5) + 0.15 * rng.standard_normal(shape)


def test_lam_keeps_its_meaning_under_scaling():
    # a * image + b with lam / a gives a * result + b: lam is in image units.
    image = photo_like((30, 25), 1)
    base = larch.denoise(image, 20.0, 8)
    for a, b in ((255.0, 0.0), (1e-3, 5.0), (-4.0, 1.0)):
        scaled = larch.denoise(a * image + b, 20.0 / abs(a), 8)
        step = abs(a) * (image.max() - image.min()) / 65535
        # Rounding onto the scaled grid may put a pixel one step apart.
        np.testing.assert_allclose(scaled, a * base + b, rtol=0, atol=step * 1.01)


def test_integer_valued_float_is_within_half_a_level_and_a_step_of_the_integer_solve():
    # An 8-bit image as float lies on the float grid (255 levels = 257 steps
    # each); the integer solve rounds the same minimiser to whole levels,
    # the float solve to steps of 1/257.
    image = np.clip(np.rint(photo_like((40, 36), 2) * 255), 0, 255).astype(np.uint8)
    span = float(image.max()) - float(image.min())
    step = span / 65535
    for lam in (0.02, 0.1, 0.5):
        exact = larch.denoise(image, lam, 8).astype(np.float64)
        fine = larch.denoise(image.astype(np.float64), lam, 8)
        assert np.abs(fine - exact).max() <= 0.5 + step, lam
        assert (fine != exact).any()  # the grid is finer than the levels


def test_float_map_is_scaled_like_a_scalar():
    image = photo_like((20, 16), 3)
    lam = np.full(image.shape, 12.0)
    np.testing.assert_array_equal(larch.denoise(image, lam), larch.denoise(image, 12.0))


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
def test_dtype_range_and_constant(dtype):
    image = photo_like((12, 10, 3), 4).astype(dtype)
    out = larch.denoise(image, 5.0, 26)
    assert out.dtype == dtype and out.shape == image.shape
    assert out.min() >= image.min() and out.max() <= image.max()
    flat = np.full((5, 4), 0.7, dtype=dtype)
    np.testing.assert_array_equal(larch.denoise(flat, 1.0), flat)

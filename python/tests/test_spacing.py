"""Voxel spacing and TV-L1's feature size: what they mean against
descriptions written out by hand, and every bad value."""
import math
import re

import numpy as np
import pytest

import larch_tvl2 as larch


def _noisy(shape, seed, dtype=np.uint8):
    rng = np.random.default_rng(seed)
    scene = np.zeros(shape)
    scene[..., shape[-2] // 3:, :] = 120
    scene[..., :, shape[-1] // 2:] += 80
    return np.clip(scene + rng.normal(30, 25, shape), 0, 255).astype(dtype)


@pytest.mark.parametrize("shape, connectivity", [((24, 20), 4), ((24, 20), 8),
                                                   ((6, 14, 12), 6), ((6, 14, 12), 26)])
@pytest.mark.parametrize("lam", [0.04, "auto"])
def test_spacing_of_ones_is_no_spacing(shape, connectivity, lam):
    f = _noisy(shape, 1)
    ones = (1,) * len(shape)
    for image in (f, f / 255.0):
        plain, a = larch.denoise(image, lam * 255 if image.dtype.kind == "f" and lam != "auto"
                                 else lam, connectivity, return_stats=True)
        spaced, b = larch.denoise(image, lam * 255 if image.dtype.kind == "f" and lam != "auto"
                                  else lam, connectivity, spacing=ones, return_stats=True)
        assert np.array_equal(plain, spaced)
        assert (a.pushes, a.relabels, a.chosen_lam) == (b.pushes, b.relabels, b.chosen_lam)


def test_spacing_along_the_planes_halves_the_6_neighbourhoods_columns_across_them():
    f = _noisy((8, 14, 12), 2)
    offsets, weights = larch.neighborhood(6)
    halved = np.where(offsets[:, 0] != 0, 0.5, weights)
    for lam in (0.02, 0.3):
        spaced = larch.denoise(f, lam, 6, spacing=(2, 1, 1))
        assert np.array_equal(spaced, larch.denoise(f, lam, (offsets, halved)))
    assert not np.array_equal(larch.denoise(f, 0.02, 6, spacing=(2, 1, 1)),
                              larch.denoise(f, 0.02, 6))


@pytest.mark.parametrize("connectivity, spacing", [(8, (2.0, 0.5)), (26, (3.0, 1.0, 2.0))])
def test_spacing_weighs_every_column_one_over_its_physical_length(connectivity, spacing):
    f = _noisy((5, 12, 10) if len(spacing) == 3 else (16, 14), 3)
    offsets, _ = larch.neighborhood(connectivity)
    lengths = np.sqrt(((offsets * np.asarray(spacing)) ** 2).sum(axis=1))
    # The float image goes through the grid: the same Lambda either way.
    for image, lam in ((f, 0.05), (f / 255.0, 12.75)):
        assert np.array_equal(larch.denoise(image, lam, connectivity, spacing=spacing),
                              larch.denoise(image, lam, (offsets, 1 / lengths)))


def test_spacing_of_one_step_everywhere_halves_the_automatic_lambda():
    f = _noisy((64, 64), 4)
    _, plain = larch.denoise(f, "auto", 8, return_stats=True)
    _, spaced = larch.denoise(f, "auto", 8, spacing=(2, 2), return_stats=True)
    assert spaced.sigma == plain.sigma
    assert spaced.chosen_lam == pytest.approx(plain.chosen_lam / 2, rel=1e-9)


def test_spacing_keeps_the_meaning_of_scikit_images_weight():
    # A step across an axis costs 1 per unit of area at any spacing with the
    # axis presets, so the weight's Lambda is the one at spacing 1.
    f = _noisy((20, 18), 5)
    _, a = larch.denoise_tv(f, 0.1, 4, return_stats=True)
    _, b = larch.denoise_tv(f, 0.1, 4, spacing=(2, 0.5), return_stats=True)
    assert a.lam == pytest.approx(b.lam, rel=1e-15)


def test_spacing_with_channels_is_each_channels_spacing():
    f = _noisy((20, 22, 3), 9)
    together = larch.denoise(f, 0.05, channel_axis=-1, spacing=(2, 1))
    alone = np.stack([larch.denoise(f[..., c], 0.05, spacing=(2, 1)) for c in range(3)], axis=-1)
    assert np.array_equal(together, alone)
    assert not np.array_equal(together, larch.denoise(f, 0.05, channel_axis=-1))


def test_spacing_of_a_volume_of_one_plane_drops_the_planes_step():
    f = _noisy((1, 16, 14), 6)
    assert np.array_equal(larch.denoise(f, 0.05, 6, spacing=(7, 2, 1)),
                          larch.denoise(f[0], 0.05, 4, spacing=(2, 1))[None])


IMG = _noisy((12, 10), 7)
VOL = _noisy((3, 8, 6), 7)

BAD_SPACING = [
    (IMG, (1, 1, 1), ValueError, "spacing must hold 2 values (one per axis) for a 2-D image, not 3"),
    (VOL, (1, 1), ValueError, "spacing must hold 3 values (one per axis) for a 3-D image, not 2"),
    (IMG, (), ValueError, "spacing must hold 2 values (one per axis) for a 2-D image, not 0"),
    (IMG, (1, 0), ValueError, "spacing values must be finite and > 0, not 0 (value 2)"),
    (IMG, (-2, 1), ValueError, "spacing values must be finite and > 0, not -2 (value 1)"),
    (VOL, (1, np.nan, 1), ValueError, "spacing values must be finite and > 0, not nan (value 2)"),
    (VOL, (1, 1, np.inf), ValueError, "spacing values must be finite and > 0, not inf (value 3)"),
    (IMG, (1e-301, 1), ValueError, "spacing gives a column of the neighbourhood a weight above 1e300"),
    (IMG, 2.0, TypeError, "spacing must be a sequence of 2 positive numbers (one per axis), not 2.0"),
    (IMG, "11", TypeError, "spacing must be a sequence of 2 positive numbers"),
    (IMG, (1, "a"), TypeError, "spacing must hold real numbers, not 'a'"),
    (IMG, (1, True), TypeError, "spacing must hold real numbers, not True"),
]


@pytest.mark.parametrize("image, spacing, error, message", BAD_SPACING)
@pytest.mark.parametrize("call", ["denoise", "auto", "l1", "denoise_tv"])
def test_bad_spacing_is_refused_naming_it(image, spacing, error, message, call):
    run = {"denoise": lambda: larch.denoise(image, 0.1, spacing=spacing),
           "auto": lambda: larch.denoise(image, spacing=spacing),
           "l1": lambda: larch.denoise(image, data="l1", feature_size=3, spacing=spacing),
           "denoise_tv": lambda: larch.denoise_tv(image, 0.1, spacing=spacing)}[call]
    with pytest.raises(error, match=re.escape(message)):
        run()


def _disc(side, rho, ground, level):
    c = (side - 1) / 2
    y, x = np.mgrid[:side, :side]
    inside = (y - c) ** 2 + (x - c) ** 2 <= rho ** 2
    return np.where(inside, level, ground).astype(np.uint8), inside


@pytest.mark.parametrize("connectivity", [4, 8])
@pytest.mark.parametrize("r", [4, 7])
def test_feature_size_removes_a_smaller_disc_and_keeps_a_larger_one(connectivity, r):
    for ground, level in ((30, 200), (200, 30)):
        small, _ = _disc(32, r - 1, ground, level)
        assert (larch.denoise(small, neighborhood=connectivity, data="l1",
                              feature_size=r) == ground).all()
        large, inside = _disc(32, r + 1, ground, level)
        u, stats = larch.denoise(large, neighborhood=connectivity, data="l1", feature_size=r,
                                 return_stats=True)
        assert (u[~inside] == ground).all()
        assert (u[inside] == level).mean() >= 0.85
        per_radius = 8 / math.pi if connectivity == 4 else 16 / math.pi
        assert stats.lam == pytest.approx(per_radius / r, rel=1e-12)
        assert np.array_equal(u, larch.denoise(large, stats.lam, connectivity, data="l1"))


def test_feature_size_of_a_volume_and_of_floats():
    f = _noisy((6, 10, 10), 8)
    _, stats = larch.denoise(f, neighborhood=26, data="l1", feature_size=3, return_stats=True)
    assert stats.lam == pytest.approx(19.5 / 3, rel=1e-12)
    # TV-L1's Lambda does not scale with the grid: a float image gets the same.
    _, floats = larch.denoise(f / 255.0, neighborhood=26, data="l1", feature_size=3,
                              return_stats=True)
    assert floats.lam == stats.lam


BAD_FEATURE = [
    (dict(feature_size=3), ValueError, "feature_size sets the Lambda of data='l1' (TV-L1)"),
    (dict(feature_size=3, data="l2", lam=0.1), ValueError, "feature_size sets the Lambda of data='l1'"),
    (dict(feature_size=3, data="l1", lam=0.1), ValueError, "give lam or feature_size, not both"),
    (dict(feature_size=3, data="l1", sigma=5.0), ValueError, "sigma is used only to choose Lambda for data='l2'"),
    (dict(feature_size=0, data="l1"), ValueError, "feature_size must be a finite radius > 0 in pixels, not 0"),
    (dict(feature_size=-1.5, data="l1"), ValueError, "feature_size must be a finite radius > 0 in pixels, not -1.5"),
    (dict(feature_size=np.nan, data="l1"), ValueError, "not nan"),
    (dict(feature_size=np.inf, data="l1"), ValueError, "not inf"),
    (dict(feature_size=1e305, data="l1"), ValueError, "feature_size 1e+305 gives a Lambda outside the solver's range"),
    (dict(feature_size=3, data="l1", neighborhood=(np.array([[0, 1], [0, -1]]), 0.0)), ValueError,
     "feature_size needs a neighbourhood with an arc of positive weight"),
    (dict(feature_size="3", data="l1"), TypeError, "feature_size must be a radius in pixels (a positive number), not '3'"),
    (dict(feature_size=True, data="l1"), TypeError, "feature_size must be a radius in pixels"),
]


@pytest.mark.parametrize("arguments, error, message", BAD_FEATURE)
def test_bad_feature_size_is_refused_naming_it(arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        larch.denoise(IMG, **arguments)


def test_spacing_and_feature_size_are_refused_with_arc_weights():
    offsets, weights = larch.neighborhood(4)
    w = np.broadcast_to(weights[:, None, None], (4, *IMG.shape)).copy()
    # A spacing of ones changes no weight and is taken.
    assert np.array_equal(larch.denoise(IMG, 0.1, 4, arc_weights=w, spacing=(1, 1)),
                          larch.denoise(IMG, 0.1, 4))
    with pytest.raises(ValueError, match="spacing does not apply to per-arc weights"):
        larch.denoise(IMG, 0.1, 4, arc_weights=w, spacing=(2, 1))
    with pytest.raises(ValueError, match="spacing does not apply to per-arc weights"):
        larch.denoise_tv(IMG, 0.1, 4, arc_weights=w, spacing=(2, 1))
    with pytest.raises(ValueError, match="feature_size is derived from the neighborhood's own weights"):
        larch.denoise(IMG, data="l1", feature_size=3, arc_weights=w)

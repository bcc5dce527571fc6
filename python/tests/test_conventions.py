"""scikit-image's conventions: channel_axis, the axis order of volumes, the
units of sigma and lam, estimate_sigma, weight=None."""
import warnings

import numpy as np
import pytest

import larch_tvl2 as larch


def noisy(shape, seed, dtype=np.uint8, sigma=20):
    rng = np.random.default_rng(seed)
    index = np.indices(shape).sum(axis=0)
    clean = np.where((index // 7) % 2 == 0, 90, 170)
    top = np.iinfo(dtype).max if dtype != np.float64 else 255
    values = np.clip(clean + rng.normal(0, sigma, shape), 0, 255) * (top / 255)
    return np.rint(values).astype(dtype) if dtype != np.float64 else values / 255


def one_by_one(function, image, axis, *args, **options):
    channels = np.moveaxis(image, axis, -1)
    out = [function(channels[..., c], *args, **options) for c in range(channels.shape[-1])]
    return np.moveaxis(np.stack(out, axis=-1), -1, axis)


# (image shape, channel_axis): colour last, first, in the middle of a volume.
CHANNEL_CASES = [((48, 40, 3), -1), ((4, 48, 40), 0), ((6, 3, 30, 28), 1), ((30, 32, 2), 2)]


@pytest.mark.parametrize("shape,axis", CHANNEL_CASES, ids=[str(c) for c in CHANNEL_CASES])
def test_each_channel_on_its_own(shape, axis):
    # Every channel denoised as if alone, its own Lambda chosen; channels of
    # different noise get different ones.
    image = noisy(shape, 1)
    channels = np.moveaxis(image, axis, -1)
    channels[..., 0] //= 3  # a channel of a third the contrast and noise
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out, stats = larch.denoise(image, channel_axis=axis, return_stats=True)
    assert out.shape == image.shape and out.dtype == image.dtype
    np.testing.assert_array_equal(out, one_by_one(larch.denoise, image, axis, "auto"))
    assert len(stats) == image.shape[axis]
    assert stats[0].chosen_lam > 1.5 * stats[1].chosen_lam  # less noise, more Lambda
    # A scalar Lambda and a map of the whole image's shape alike.
    lam_map = np.random.default_rng(2).uniform(0.02, 0.2, image.shape)
    expected = np.moveaxis(np.stack([larch.denoise(c, m) for c, m in zip(
        np.moveaxis(image, axis, 0), np.moveaxis(lam_map, axis, 0))], axis=0), 0, axis)
    for given in (lam_map, lam_map.tolist()):
        np.testing.assert_array_equal(larch.denoise(image, given, channel_axis=axis), expected)
    np.testing.assert_array_equal(larch.denoise_tv(image, 0.1, channel_axis=axis),
                                  one_by_one(larch.denoise_tv, image, axis, 0.1))


def test_channels_do_not_depend_on_the_threads():
    image = noisy((64, 60, 4), 3, np.uint16)
    results = [larch.denoise(image, channel_axis=-1, threads=t) for t in (None, 0, 1, 2, 7)]
    for out in results[1:]:
        np.testing.assert_array_equal(out, results[0])


def test_channels_are_solved_side_by_side(monkeypatch):
    # Four channels on four threads: each solve has one thread, and the
    # calls overlap in time.
    from larch_tvl2 import _denoise
    active, most, real = [0], [0], _denoise._solve
    import threading
    lock = threading.Lock()

    def solve(levels, lam, lam_map, columns, threads, *rest):
        with lock:
            active[0] += 1
            most[0] = max(most[0], active[0])
        try:
            assert threads == 1
            return real(levels, lam, lam_map, columns, threads, *rest)
        finally:
            with lock:
                active[0] -= 1
    monkeypatch.setattr(_denoise, "_solve", solve)
    image = noisy((400, 400, 4), 4)
    larch.denoise(image, 0.05, channel_axis=-1, threads=4)
    assert most[0] > 1


@pytest.mark.parametrize("call", [
    lambda image: larch.denoise(image, 0.05),
    lambda image: larch.denoise_tv(image, 0.1),
    lambda image: larch.estimate_sigma(image),
], ids=["denoise", "denoise_tv", "estimate_sigma"])
def test_a_colour_like_last_axis_warns_naming_channel_axis(call):
    for shape, warns in (((20, 24, 3), True), ((20, 24, 4), True), ((20, 24, 5), False),
                         ((3, 24, 20), False), ((24, 20), False)):
        image = noisy(shape, 5)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call(image)
        named = [w for w in caught if issubclass(w.category, larch.ChannelAxisWarning)
                 and "channel_axis=-1" in str(w.message)]
        assert bool(named) == warns, shape
        # Pointing at the caller's line, not at the package's.
        assert all(w.filename == __file__ for w in named)


def test_bad_channel_axis():
    image = noisy((10, 12, 3), 6)
    for axis, error in ((3, ValueError), (-4, ValueError), (1.0, TypeError), (True, TypeError)):
        for function in (larch.denoise, larch.denoise_tv, larch.estimate_sigma):
            with pytest.raises(error, match="channel_axis"):
                function(image, channel_axis=axis)


def test_volume_axes_are_plane_row_column():
    # Arcs along axis 0 only join planes: a volume whose planes are all one
    # image has nothing to smooth along them and comes back as it is, while
    # arcs along axis 2 (columns) smooth it.
    plane = noisy((12, 10), 7)
    volume = np.repeat(plane[None], 5, axis=0)
    along_planes = ([[1, 0, 0], [-1, 0, 0]], 1.0)
    along_columns = ([[0, 0, 1], [0, 0, -1]], 1.0)
    np.testing.assert_array_equal(larch.denoise(volume, 0.01, along_planes), volume)
    smoothed = larch.denoise(volume, 0.01, along_columns)
    assert not np.array_equal(smoothed, volume)
    # ... each plane as the 2-D image along its columns.
    np.testing.assert_array_equal(smoothed[2], larch.denoise(plane, 0.01,
                                                             ([[0, 1], [0, -1]], 1.0)))
    # The presets' offsets are in the same order.
    offsets, _ = larch.neighborhood(6)
    assert [1, 0, 0] in offsets.tolist()
    out = larch.denoise(volume, 0.01, larch.neighborhood(6))
    np.testing.assert_array_equal(out, larch.denoise(volume, 0.01, 6))


# (image, sigma or None, lam or None, the warning's words or None)
UNIT_CASES = [
    ("uint8", 0.08, None, "below one grey level"),
    ("uint8", 20.0, None, None),
    ("uint16", 0.5, None, "below one grey level"),
    ("int16", 0.5, None, "below one grey level"),
    ("float01", 20.0, None, "above 1 on a float image in [0, 1]"),
    ("float01", 0.08, None, None),
    ("float255", 20.0, None, None),
    ("float01", None, 0.05, "255 times larger"),
    ("float01", None, 12.75, None),
    ("float255", None, 0.05, None),
    ("uint8", None, 0.05, None),
]


@pytest.mark.parametrize("kind,sigma,lam,words", UNIT_CASES,
                         ids=[f"{c[0]}-sigma{c[1]}-lam{c[2]}" for c in UNIT_CASES])
def test_units_warning(kind, sigma, lam, words):
    base = noisy((40, 36), 8)
    image = {"uint8": base, "uint16": base.astype(np.uint16) * 257,
             "int16": base.astype(np.int16) - 128, "float01": base / 255.0,
             "float255": base.astype(np.float64)}[kind]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        larch.denoise(image, "auto" if lam is None else lam, sigma=sigma)
    said = [str(w.message) for w in caught if issubclass(w.category, larch.UnitsWarning)]
    if words is None:
        assert said == []
    else:
        assert len(said) == 1 and words in said[0]
        assert ("sigma=" if sigma is not None else "lam=") in said[0]


def test_lam_in_the_images_units():
    # The docstring's example: 0.05 on uint8 is 12.75 on the image / 255.
    image = noisy((50, 44), 9)
    as_uint8 = larch.denoise(image, 0.05)
    as_float = larch.denoise(image / 255.0, 12.75)
    assert np.abs(as_float * 255 - as_uint8).max() <= 1.0


def test_estimate_sigma_is_the_automatic_lambdas():
    image = noisy((80, 70), 10, sigma=15)
    _, stats = larch.denoise(image, "auto", 8, return_stats=True)
    assert larch.estimate_sigma(image) == stats.sigma
    assert 12 < stats.sigma < 18
    # In the image's units.
    assert larch.estimate_sigma(image / 255.0) == pytest.approx(stats.sigma / 255, rel=0.03)
    volume = noisy((5, 30, 28), 11)
    _, stats = larch.denoise(volume, "auto", return_stats=True)
    assert larch.estimate_sigma(volume) == stats.sigma
    # One per channel, each the channel's own.
    colour = np.stack([image, image // 3], axis=0)
    sigmas = larch.estimate_sigma(colour, channel_axis=0)
    assert sigmas == [larch.estimate_sigma(image), larch.estimate_sigma(image // 3)]


def test_weight_none_is_the_automatic_lambda():
    image = noisy((60, 52), 12)
    out, stats = larch.denoise_tv(image, None, return_stats=True)
    expected, auto = larch.denoise(image, "auto", 8, return_stats=True)
    np.testing.assert_array_equal(out, expected / 255.0)
    assert stats.chosen_lam == auto.chosen_lam
    floats = image / 255.0
    np.testing.assert_array_equal(larch.denoise_tv(floats, None), larch.denoise(floats, "auto", 8))
    # Per channel with channel_axis.
    colour = np.stack([image, image // 3], axis=-1)
    _, per_channel = larch.denoise_tv(colour, None, channel_axis=-1, return_stats=True)
    assert per_channel[1].chosen_lam > 1.5 * per_channel[0].chosen_lam


def test_the_package_is_typed():
    from importlib import resources
    assert resources.files("larch_tvl2").joinpath("py.typed").is_file()

"""A weight for every arc: arc_weights[j][p] weighs the arc from pixel p along
offset j, in the image's own axis order. Checked against enumeration on tiny
images, against the neighbourhood's own answer where the weights agree with
it, and against separate solves where zeros cut the image."""
import itertools

import numpy as np
import pytest

import larch_tvl2 as larch

DYADIC = np.array([0, 0.25, 0.5, 1, 1.5, 2, 4])


def energies(candidates, f, lam, offsets, arc_weights, data):
    misfit = np.abs(candidates - f) if data == "l1" else (candidates - f) ** 2
    axes = tuple(range(1, candidates.ndim))
    total = np.sum(np.asarray(lam, dtype=np.float64) * misfit, axis=axes)
    for d, w in zip(offsets, arc_weights):
        src = tuple(slice(max(0, -k), n - max(0, k)) for k, n in zip(d, f.shape))
        dst = tuple(slice(max(0, k), n - max(0, -k)) for k, n in zip(d, f.shape))
        diff = np.maximum(candidates[(slice(None),) + src] - candidates[(slice(None),) + dst], 0)
        total = total + (w[src] * diff).sum(axis=axes)
    return total


def smallest_minimiser(f, lam, offsets, arc_weights, data):
    f = f.astype(np.float64)
    levels = np.arange(f.min(), f.max() + 1)
    candidates = np.array(list(itertools.product(levels, repeat=f.size))).reshape((-1, *f.shape))
    e = energies(candidates, f, lam, offsets, arc_weights, data)
    return candidates[e == e.min()].min(axis=0)


def tiny_cases():
    rng = np.random.default_rng(3)
    cases = []
    for shape, nbhd, levels in [((2, 3), 4, 4), ((3, 2), 8, 4), ((2, 2, 2), 6, 4),
                                ((2, 2, 2), 26, 4), ((3, 2, 2), 6, 3)]:
        offsets, _ = larch.neighborhood(nbhd)
        for data in ("l2", "l1"):
            for map_lam in (False, True):
                f = rng.integers(0, levels, shape).astype(np.uint8)
                lam = rng.choice(DYADIC, shape) if map_lam else 0.5
                w = rng.choice(DYADIC, (len(offsets), *shape))
                cases.append((f, lam, nbhd, w, data))
    return cases


@pytest.mark.parametrize("f,lam,nbhd,w,data", tiny_cases())
def test_asymmetric_weights_match_enumeration(f, lam, nbhd, w, data):
    offsets, _ = larch.neighborhood(nbhd)
    expected = smallest_minimiser(f, lam, offsets, w, data)
    out = larch.denoise(f, lam, nbhd, arc_weights=w, data=data)
    np.testing.assert_array_equal(out, expected)


def test_explicit_offsets_follow_their_rows():
    f = np.array([[5, 0, 2], [1, 5, 4]], np.uint8)
    offsets = np.array([[0, 1], [0, -1], [1, 0], [-1, 0], [1, 1], [-1, -1]])
    w = np.random.default_rng(1).choice(DYADIC, (6, 2, 3))
    out = larch.denoise(f, 0.25, (offsets, np.ones(6)), arc_weights=w)
    np.testing.assert_array_equal(out, smallest_minimiser(f, 0.25, offsets, w, "l2"))


def image(shape, seed, dtype=np.uint8):
    rng = np.random.default_rng(seed)
    smooth = np.indices(shape).sum(axis=0) * 7 % 200
    return np.clip(smooth + rng.normal(0, 20, shape), 0, 255).astype(dtype)


@pytest.mark.parametrize("shape,nbhd,lam", [((40, 33), 4, 0.05), ((31, 36), 8, 0.1),
                                            ((7, 12, 10), 6, 0.05), ((6, 9, 11), 26, 0.2)])
@pytest.mark.parametrize("threads", [1, 4])
def test_the_neighbourhoods_weights_give_its_answer(shape, nbhd, lam, threads):
    f = image(shape, 2)
    offsets, weights = larch.neighborhood(nbhd)
    w = np.broadcast_to(weights.reshape((-1,) + (1,) * len(shape)), (len(weights), *shape))
    plain, plain_stats = larch.denoise(f, lam, nbhd, threads=threads, return_stats=True)
    out, stats = larch.denoise(f, lam, nbhd, arc_weights=w, threads=threads, return_stats=True)
    np.testing.assert_array_equal(out, plain)
    assert (stats.pushes, stats.relabels, stats.gaps) == \
        (plain_stats.pushes, plain_stats.relabels, plain_stats.gaps)
    floats = f.astype(np.float32) / 255
    np.testing.assert_array_equal(larch.denoise(floats, lam * 255, nbhd, arc_weights=w),
                                  larch.denoise(floats, lam * 255, nbhd))


@pytest.mark.parametrize("shape,nbhd,axis,at", [((12, 14), 8, 0, 5), ((12, 14), 4, 1, 9),
                                                ((8, 7, 9), 26, 0, 3), ((8, 7, 11), 6, 2, 5)])
def test_zeros_across_the_image_solve_the_sides_alone(shape, nbhd, axis, at):
    f = image(shape, 4)
    offsets, weights = larch.neighborhood(nbhd)
    w = np.empty((len(offsets), *shape))
    position = np.indices(shape)[axis]
    for k, (d, weight) in enumerate(zip(offsets, weights)):
        # An arc crosses when its tail and head lie on different sides.
        w[k] = np.where((position < at) != (position + d[axis] < at), 0.0, weight)
    out = larch.denoise(f, 0.05, nbhd, arc_weights=w)
    low = [slice(None)] * len(shape)
    high = list(low)
    low[axis], high[axis] = slice(0, at), slice(at, None)
    np.testing.assert_array_equal(out[tuple(low)], larch.denoise(f[tuple(low)], 0.05, nbhd))
    np.testing.assert_array_equal(out[tuple(high)], larch.denoise(f[tuple(high)], 0.05, nbhd))


def test_every_channel_takes_the_same_weights():
    rgb = np.stack([image((20, 18), s) for s in (5, 6, 7)], axis=-1)
    w = np.random.default_rng(8).choice(DYADIC, (4, 20, 18)) * 0.25
    out = larch.denoise(rgb, 0.1, 4, arc_weights=w, channel_axis=-1, threads=2)
    for c in range(3):
        np.testing.assert_array_equal(out[..., c], larch.denoise(rgb[..., c], 0.1, 4, arc_weights=w))
    with pytest.raises(ValueError, match="arc_weights must have shape"):
        larch.denoise(rgb, 0.1, 4, arc_weights=np.ones((4, 20, 18, 3)), channel_axis=-1)


def test_a_volume_of_one_plane_keeps_its_in_plane_weights():
    f = image((1, 10, 9), 9)
    w = np.random.default_rng(10).choice(DYADIC, (6, 1, 10, 9))
    offsets, _ = larch.neighborhood(6)
    in_plane = [k for k, d in enumerate(offsets) if d[0] == 0]
    flat = larch.denoise(f[0], 0.1, (offsets[in_plane][:, 1:], np.ones(len(in_plane))),
                         arc_weights=w[in_plane, 0])
    np.testing.assert_array_equal(larch.denoise(f, 0.1, 6, arc_weights=w)[0], flat)


def test_denoise_tv_takes_arc_weights():
    f = image((24, 20), 11)
    # In the units of the neighbourhood's own weights; weight sets the Lambda.
    offsets, weights = larch.neighborhood(8)
    w = np.broadcast_to(weights[:, None, None], (8, 24, 20))
    np.testing.assert_array_equal(larch.denoise_tv(f, 0.1, arc_weights=w), larch.denoise_tv(f, 0.1))
    with pytest.raises(ValueError, match="arc_weights needs a weight"):
        larch.denoise_tv(f, None, arc_weights=w)


BAD_VALUES = [(-0.5, "non-negative finite"), (np.nan, "non-negative finite"),
              (np.inf, "non-negative finite"), (1e301, "between 0 and 1e\\+300")]


@pytest.mark.parametrize("value,message", BAD_VALUES)
def test_bad_values_are_refused(value, message):
    w = np.ones((4, 5, 6))
    w[2, 3, 1] = value
    with pytest.raises(ValueError, match="^arc_weights: The arc weights must .*" + message):
        larch.denoise(image((5, 6), 1), 0.1, 4, arc_weights=w)


@pytest.mark.parametrize("weights,error,message", [
    (np.ones((4, 6, 5)), ValueError, r"arc_weights must have shape .* \(4, 5, 6\), not \(4, 6, 5\)"),
    (np.ones((8, 5, 6)), ValueError, r"arc_weights must have shape"),
    (np.ones((5, 6)), ValueError, r"arc_weights must have shape"),
    (np.ones((4, 5, 6), complex), TypeError, "arc_weights must have a real numeric dtype"),
    (np.ones((4, 5, 6), bool), TypeError, "arc_weights must have a real numeric dtype"),
    ("ones", TypeError, "arc_weights must be an array of real numbers"),
    ([[1, 2], [3]], TypeError, "arc_weights must be an array of real numbers"),
])
def test_bad_arrays_are_refused(weights, error, message):
    with pytest.raises(error, match=message):
        larch.denoise(image((5, 6), 1), 0.1, 4, arc_weights=weights)


def test_the_automatic_lambda_is_refused():
    with pytest.raises(ValueError, match="arc_weights needs lam"):
        larch.denoise(image((5, 6), 1), arc_weights=np.ones((4, 5, 6)))

"""larch.denoise against the plug-ins, called through the embedded host."""
import itertools

import numpy as np
import pytest

import larch_tvl2 as larch
from conftest import mask_times

# Offsets that differ along every axis, at different weights, so that an axis
# taken for another or a weight given to the wrong arc changes the result.
EXPLICIT_2D = (np.array([[2, 1], [-2, -1], [0, 1], [0, -1], [1, 0], [-1, 0]]),
               np.array([0.3, 0.3, 1.0, 1.0, 0.6, 0.6]))
EXPLICIT_3D = (np.array([[1, 0, 0], [-1, 0, 0], [0, 2, 0], [0, -2, 0], [0, 0, 1], [0, 0, -1],
                         [1, 1, 1], [-1, -1, -1]]),
               np.array([1.0, 1.0, 0.5, 0.5, 0.8, 0.8, 0.4, 0.4]))
LAMBDA = {np.bool_: 0.6, np.uint8: 0.08, np.uint16: 0.004}


def make_image(dtype, shape, seed):
    rng = np.random.default_rng(seed)
    grid = np.indices(shape).sum(axis=0) / sum(shape)
    if dtype is np.bool_:
        return (grid + 0.5 * rng.standard_normal(shape)) > 0.5
    top = 255 if dtype is np.uint8 else 60000
    values = top * (0.3 + 0.4 * (grid > 0.5)) + 0.2 * top * rng.standard_normal(shape)
    return np.clip(np.rint(values), 0, top).astype(dtype)


def layouts(image):
    """The image in C order, in Fortran order, and as a strided view."""
    big = np.zeros(tuple(2 * n + 1 for n in image.shape), dtype=image.dtype)
    view = big[tuple(slice(1, None, 2) for _ in image.shape)]
    view[...] = image
    if image.ndim == 3:
        view = view[:, ::-1, :][:, ::-1, :]  # negative strides cancelling: still a view
    assert not view.flags.c_contiguous and not view.flags.f_contiguous
    return {"C": np.ascontiguousarray(image), "F": np.asfortranarray(image), "strided": view}


def description(neighborhood, ndim):
    if isinstance(neighborhood, tuple):
        return neighborhood
    return larch.neighborhood(neighborhood if neighborhood is not None else {2: 4, 3: 6}[ndim])


CASES = [
    (dtype, shape, nbhd, lam_kind)
    for dtype in (np.bool_, np.uint8, np.uint16)
    for shape, nbhds in (((13, 9), (None, 8, EXPLICIT_2D)), ((6, 5, 4), (6, 26, EXPLICIT_3D)))
    for nbhd in nbhds
    for lam_kind in ("scalar", "map")
]


def case_id(case):
    dtype, shape, nbhd, lam_kind = case
    name = "explicit" if isinstance(nbhd, tuple) else str(nbhd)
    return f"{np.dtype(dtype).name}-{len(shape)}d-{name}-{lam_kind}"


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_equals_plugin_in_every_layout(plugins, case):
    dtype, shape, nbhd, lam_kind = case
    seed = CASES.index(case)
    image = make_image(dtype, shape, seed)
    lam = LAMBDA[dtype]
    if lam_kind == "map":
        rng = np.random.default_rng(seed + 1000)
        lam = lam * rng.uniform(0, 2, shape) * (rng.random(shape) > 0.1)
    expected, _ = plugins.run(image, lam, *description(nbhd, len(shape)))
    for layout, array in layouts(image).items():
        lam_arg = lam if lam_kind == "scalar" else layouts(lam)[layout]
        out = larch.denoise(array, lam_arg, nbhd)
        assert out.dtype == image.dtype and out.shape == image.shape, layout
        np.testing.assert_array_equal(out, expected, err_msg=layout)
    # Not a trivial case: the solver moved pixels.
    assert (expected != image).any()


@pytest.mark.parametrize("dtype,shape,nbhd,lam", [
    (np.uint8, (96, 70), 8, 0.04),
    (np.uint16, (40, 33), 4, 0.0015),
    (np.uint8, (20, 17, 9), 26, 0.1),
    (np.bool_, (50, 61), 8, 0.4),
], ids=["u8-8", "u16-4", "u8-26", "bool-8"])
def test_equals_plugin_on_larger_images(plugins, dtype, shape, nbhd, lam):
    image = make_image(dtype, shape, 7)
    expected, _ = plugins.run(image, lam, *larch.neighborhood(nbhd))
    for threads in (1, 4):
        np.testing.assert_array_equal(larch.denoise(image, lam, nbhd, threads=threads), expected)


def test_other_integer_dtypes_are_solved_on_their_levels(plugins):
    rng = np.random.default_rng(3)
    base = rng.integers(0, 3000, (15, 12))
    offsets, weights = larch.neighborhood(8)
    expected, _ = plugins.run(base.astype(np.uint16), 0.01, offsets, weights)
    for dtype, shift in itertools.product((np.int16, np.int32, np.int64, np.uint32), (0, -1500)):
        if np.dtype(dtype).kind == "u" and shift < 0:
            continue
        out = larch.denoise((base + shift).astype(dtype), 0.01, 8)
        assert out.dtype == dtype
        np.testing.assert_array_equal(out.astype(np.int64), expected.astype(np.int64) + shift,
                                      err_msg=f"{np.dtype(dtype).name} {shift}")
    # Beyond 16-bit levels and above 65535 but within 65536 levels.
    high = (base + 100000).astype(np.int32)
    np.testing.assert_array_equal(larch.denoise(high, 0.01, 8), expected.astype(np.int32) + 100000)


INTEGER_DTYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]


@pytest.mark.parametrize("end", ["lowest", "highest"])
@pytest.mark.parametrize("dtype", INTEGER_DTYPES, ids=lambda d: np.dtype(d).name)
def test_integer_dtypes_at_the_ends_of_their_range(plugins, dtype, end):
    # The widest span the solver takes (the whole range of the narrow
    # dtypes), placed against one end of the dtype's range: the levels come
    # back exact, with no wrap through a signed or unsigned type.
    info = np.iinfo(dtype)
    span = min(info.max - info.min, 65535)
    rng = np.random.default_rng(9)
    levels = rng.integers(0, span + 1, (11, 9))
    levels[0, 0], levels[-1, -1] = 0, span
    expected, _ = plugins.run(levels.astype(np.uint16), 2e-4, *larch.neighborhood(8))
    offset = int(info.min) if end == "lowest" else int(info.max) - span
    image = np.array([[offset + int(v) for v in row] for row in levels], dtype=dtype)
    out = larch.denoise(image, 2e-4, 8)
    assert out.dtype == dtype
    assert out.tolist() == [[offset + int(v) for v in row] for row in expected]
    if info.max - info.min > 65535:
        # One level more than the solver takes is refused, not wrapped.
        image[0, 0] = offset - 1 if end == "highest" else image[0, 0]
        image[-1, -1] = offset + span + 1 if end == "lowest" else image[-1, -1]
        with pytest.raises(ValueError, match=f"an integer image must span at most 65535 levels; "
                                             f"this {np.dtype(dtype).name} image spans 65536"):
            larch.denoise(image, 2e-4, 8)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_float_image_is_the_plugin_on_its_grid(plugins, dtype):
    rng = np.random.default_rng(11)
    image = (rng.standard_normal((14, 10)) * 3 + 7).astype(dtype)
    lam = 2.5
    low, high = float(image.min()), float(image.max())
    step = (high - low) / 65535
    grid = np.rint((image.astype(np.float64) - low) / step).astype(np.uint16)
    levels, _ = plugins.run(grid, lam * step, *larch.neighborhood(4))
    out, stats = larch.denoise(image, lam, return_stats=True)
    assert out.dtype == dtype
    np.testing.assert_allclose(out, (low + levels * step).astype(dtype), rtol=0, atol=step * 1e-3)
    assert stats.grid_step == pytest.approx(step) and stats.lam == pytest.approx(lam * step)


@pytest.mark.parametrize("dtype,lam_kind,constant", [
    (np.uint8, "scalar", False), (np.uint16, "map", False), (np.bool_, "scalar", True),
    (np.uint8, "map", True),
])
def test_verbose_prints_the_plugin_console(plugins, capsys, dtype, lam_kind, constant):
    shape = (12, 11)
    image = np.full(shape, 1, dtype=dtype) if constant else make_image(dtype, shape, 5)
    lam = LAMBDA[dtype] if lam_kind == "scalar" else np.full(shape, LAMBDA[dtype])
    _, console = plugins.run(image, lam, *larch.neighborhood(8))
    larch.denoise(image, lam, 8, verbose=True)
    printed = capsys.readouterr().out
    assert mask_times(printed) == mask_times(console)
    assert printed.endswith(" Output is equal to input") == constant
    larch.denoise(image, lam, 8)
    assert capsys.readouterr().out == ""


def test_axis0_is_the_first_extent():
    # Arcs along axis 0 only: each column (fixed axis-1 index) is its own
    # signal. Columns that are constant keep their values however much the
    # rows differ; the same arcs along axis 1 would flatten the rows.
    image = np.repeat(np.array([[10, 200, 30, 180, 90]], dtype=np.uint8), 7, axis=0)
    along_rows = (np.array([[1, 0], [-1, 0]]), 1.0)
    np.testing.assert_array_equal(larch.denoise(image, 0.01, along_rows), image)
    along_cols = (np.array([[0, 1], [0, -1]]), 1.0)
    assert (larch.denoise(image, 0.01, along_cols) != image).any()
    # And in 3-D, along axis 2.
    volume = np.repeat(image[:, :, None], 4, axis=2).transpose(0, 2, 1).copy()  # (7, 4, 5)
    along_slices = (np.array([[0, 0, 1], [0, 0, -1]]), 1.0)
    assert (larch.denoise(volume, 0.01, along_slices) != volume).any()
    along_first = (np.array([[1, 0, 0], [-1, 0, 0]]), 1.0)
    np.testing.assert_array_equal(larch.denoise(volume, 0.01, along_first), volume)


def test_result_order_follows_the_input():
    image = make_image(np.uint8, (9, 8), 1)
    assert larch.denoise(np.asfortranarray(image), 0.1).flags.f_contiguous
    assert larch.denoise(image, 0.1).flags.c_contiguous
    assert larch.denoise(layouts(image)["strided"], 0.1).flags.c_contiguous


@pytest.mark.parametrize("dtype, shape", [
    (np.uint8, (130, 67)), (np.uint16, (5, 129, 70)), (np.uint8, (1031, 1030)),
    (np.uint16, (3, 700, 611)), (np.bool_, (1, 1100, 1000))])
def test_core_order_copies_are_numpys(dtype, shape):
    # The tiled copies into the core's order and back, on tiles that do not
    # fill the image and, from 2^20 pixels, on several threads.
    from larch_tvl2 import _checks, _larch
    image = make_image(dtype, shape, 4)
    raw = image.view(np.uint8) if dtype is np.bool_ else image
    core = _larch.to_core_order(raw, 3)
    expected = np.array(_checks.to_core(raw), order="F")
    assert core.flags.f_contiguous and core.dtype == raw.dtype
    np.testing.assert_array_equal(core, expected)
    back = _larch.from_core_order(core, 3)
    assert back.flags.c_contiguous
    np.testing.assert_array_equal(back, raw)
    with pytest.raises(ValueError, match="Fortran-ordered"):
        _larch.from_core_order(raw, 3)
    with pytest.raises(ValueError, match="C-ordered"):
        _larch.to_core_order(core, 3)


def test_large_images_solve_alike_in_either_order():
    # From 2^20 pixels the C-ordered image and result take the threaded
    # copies, the Fortran-ordered ones numpy's.
    for image in (make_image(np.uint8, (1100, 1000), 5), make_image(np.uint16, (4, 600, 500), 6)):
        c = larch.denoise(image, LAMBDA[image.dtype.type] * 4)
        f = larch.denoise(np.asfortranarray(image), LAMBDA[image.dtype.type] * 4)
        assert c.flags.c_contiguous and f.flags.f_contiguous
        np.testing.assert_array_equal(c, f)


def test_input_is_left_untouched():
    image = make_image(np.uint16, (10, 9, 3), 2)
    lam = np.full(image.shape, 0.003)
    before, lam_before = image.copy(), lam.copy()
    larch.denoise(image, lam, 26)
    np.testing.assert_array_equal(image, before)
    np.testing.assert_array_equal(lam, lam_before)


def test_single_slice_volume_is_the_2d_image(plugins):
    image = make_image(np.uint8, (11, 8), 4)
    expected, _ = plugins.run(image, 0.07, *larch.neighborhood(4))
    out = larch.denoise(image[None], 0.07, 6)
    assert out.shape == (1, 11, 8)
    np.testing.assert_array_equal(out[0], expected)

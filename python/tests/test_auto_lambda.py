"""lam="auto" and sigma=: the core's automatic Lambda, the same as the tool's.

The reference is the command-line tool (build/tools/larch, or LARCH_TOOL),
run on the same image written as a PNG file (a float32 one as TIFF): the
sigma and Lambda it prints
on standard error, and the image it writes, must be what larch.denoise
chooses and returns.
"""
import os
import re
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import larch_tvl2 as larch
from larch_tvl2 import _larch

ROOT = Path(__file__).resolve().parents[2]
Image = pytest.importorskip("PIL.Image")


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("LARCH_TOOL") or str(ROOT / "build" / "tools" / "larch")
    if not Path(path).exists():
        message = f"the command-line tool is not built ({path}): set LARCH_TOOL"
        if os.environ.get("LARCH_REQUIRE_REFERENCE") == "1":
            pytest.fail(message)
        pytest.skip(message)
    usage = subprocess.run([path, "denoise", "--help"], capture_output=True, text=True)
    if "--lambda auto" not in usage.stdout + usage.stderr:
        message = f"{path} has no --lambda auto (a tool older than its automatic Lambda)"
        if os.environ.get("LARCH_REQUIRE_REFERENCE") == "1":
            pytest.fail(message)
        pytest.skip(message)
    return path


CHOICE_LINE = re.compile(r"larch: (?P<name>.*): noise sigma (?P<sigma>\S+)(?: grey levels)? "
                         r"\((?P<how>given|estimated)\), Lambda (?P<lam>\S+) \((?P<method>[^)]*)\)")
WEIGHT_LINE = re.compile(r"larch: .*: Lambda (?P<lam>\S+) from --weight")


def run_tool(tool, folder, image, *options):
    """(stderr, output image) of `larch denoise` on image saved as a PNG file
    (a TIFF file for a float32 image)."""
    suffix = ".tif" if image.dtype == np.float32 else ".png"
    source, target = folder / f"in{suffix}", folder / f"out{suffix}"
    Image.fromarray(image).save(source)
    assert np.array_equal(np.asarray(Image.open(source)), image)  # the file holds the image
    completed = subprocess.run([tool, "denoise", str(source), str(target), "--overwrite",
                                *options], capture_output=True, text=True)
    assert completed.returncode == 0, completed.stderr
    return completed.stderr, np.asarray(Image.open(target)).astype(image.dtype)


@pytest.fixture(scope="module")
def photo():
    """A crop of a photograph with noise of deviation 15 grey levels (8-bit)."""
    skimage_data = pytest.importorskip("skimage.data")
    clean = skimage_data.camera()[60:330, 40:300].astype(np.float64)  # 70200 pixels: SURE on half
    rng = np.random.default_rng(5)
    return np.clip(np.rint(clean + rng.normal(0, 15, clean.shape)), 0, 255).astype(np.uint8)


def depth(photo, bits):
    if bits == 32:  # float32 intensities as img_as_float gives them
        return (photo / np.float32(255)).astype(np.float32)
    return photo if bits == 8 else photo.astype(np.uint16) * 257


# (bits, neighbourhood, sigma in grey levels of 255 or None, crop)
TOOL_CASES = [
    (8, 4, None, np.s_[:, :]),
    (8, 8, None, np.s_[:180, :200]),  # the whole image in SURE's solves
    (16, 4, None, np.s_[:, :]),
    (16, 8, None, np.s_[:180, :200]),
    (8, 4, 12.0, np.s_[:, :]),
    (16, 8, 9.5, np.s_[:180, :200]),
    (32, 8, None, np.s_[:180, :200]),  # float: chosen on the grid of its range
    (32, 4, 0.05, np.s_[:, :]),  # sigma in intensity units
]


@pytest.mark.parametrize("bits,nbhd,sigma,crop", TOOL_CASES,
                         ids=[f"{c[0]}bit-n{c[1]}-{'sigma' if c[2] else 'estimated'}"
                              for c in TOOL_CASES])
def test_auto_lambda_is_the_tools(tool, tmp_path, photo, bits, nbhd, sigma, crop, capsys):
    image = np.ascontiguousarray(depth(photo, bits)[crop])
    levels_sigma = None if sigma is None else sigma * {8: 1, 16: 257, 32: 1}[bits]
    options = ["--nbhd", str(nbhd)]
    options += ["--lambda", "auto"] if sigma is None else ["--sigma", repr(levels_sigma)]
    stderr, tool_out = run_tool(tool, tmp_path, image, *options)
    line = CHOICE_LINE.search(stderr)
    assert line, stderr

    out, stats = larch.denoise(image, "auto", nbhd, sigma=levels_sigma, return_stats=True,
                               verbose=True)
    assert f"{stats.sigma:.6g}" == line["sigma"]
    assert f"{stats.chosen_lam:.6g}" == line["lam"]
    assert stats.lam_method == line["method"] == "sure"
    assert line["how"] == ("estimated" if sigma is None else "given")
    if sigma is not None:
        assert stats.sigma == levels_sigma
    if bits != 32:
        assert stats.lam == stats.chosen_lam  # integer images: the solver's own units
    else:
        assert stats.lam == pytest.approx(stats.chosen_lam * stats.grid_step, rel=1e-12)
    np.testing.assert_array_equal(out, tool_out)
    # verbose prints the tool's line, without its file name.
    printed = capsys.readouterr().out
    assert line.group(0).replace(f"larch: {line['name']}: ", "") in printed.splitlines()


@pytest.mark.parametrize("connectivity", [4, 8])
def test_weight_is_the_tools(tool, tmp_path, photo, connectivity):
    # One weight, one result: denoise_tv and the tool's --weight take the
    # core's Lambda for it, on the 8-neighbourhood as on the 4.
    for bits in (8, 16):
        image = np.ascontiguousarray(depth(photo, bits)[:64, :64])
        levels = 255 if bits == 8 else 65535
        for weight in (0.03, 0.1, 0.4):
            stderr, tool_out = run_tool(tool, tmp_path, image, "--weight", repr(weight),
                                        "--nbhd", str(connectivity))
            line = WEIGHT_LINE.search(stderr)
            assert line, stderr
            out, stats = larch.denoise_tv(image, weight, connectivity, return_stats=True)
            assert f"{stats.lam:.6g}" == line["lam"]
            np.testing.assert_array_equal(out, tool_out / levels)
            assert not np.array_equal(tool_out, image)


def test_default_lam_is_auto(photo):
    image = photo[:100, :90]
    expected, stats = larch.denoise(image, "auto", 8, return_stats=True)
    for call in (lambda: larch.denoise(image, neighborhood=8, return_stats=True),
                 lambda: larch.denoise(image, None, 8, return_stats=True)):
        out, other = call()
        np.testing.assert_array_equal(out, expected)
        assert other.chosen_lam == stats.chosen_lam and other.sigma == stats.sigma
    # The estimate lands near the noise added (15), and the Lambda chosen
    # denoises: closer to the photograph than the noisy input.
    assert 12 < stats.sigma < 18
    skimage_data = pytest.importorskip("skimage.data")
    clean = skimage_data.camera()[60:160, 40:130].astype(np.float64)
    assert np.abs(expected - clean).mean() < 0.8 * np.abs(image - clean).mean()
    # A given Lambda leaves the choice's fields empty.
    _, given = larch.denoise(image, 0.05, return_stats=True)
    assert (given.sigma, given.chosen_lam, given.lam_method) == (None, None, None)


def test_signed_images_choose_as_the_tools_offset_files(photo):
    # The tool stores signed samples offset-binary: an int16 image is chosen
    # as the uint16 file value + 32768, an int8 one as the uint8 value + 128.
    for unsigned, signed, shift in ((photo.astype(np.uint16) * 257, np.int16, 32768),
                                    (photo, np.int8, 128)):
        image = (unsigned.astype(np.int32) - shift).astype(signed)
        expected, reference = larch.denoise(unsigned, "auto", return_stats=True)
        out, stats = larch.denoise(image, "auto", return_stats=True)
        assert (stats.sigma, stats.chosen_lam) == (reference.sigma, reference.chosen_lam)
        np.testing.assert_array_equal(out.astype(np.int32) + shift, expected)


def test_float_images_choose_on_their_grid(photo):
    # Chosen on the 2**16-level grid as a 16-bit image: the same levels for
    # a * image + b (a > 0), so sigma scales by a and Lambda by 1 / a.
    image = photo[:120, :110].astype(np.float64)
    base_out, base = larch.denoise(image, "auto", 8, return_stats=True)
    step = (image.max() - image.min()) / 65535
    on_grid = np.rint((image - image.min()) / step).astype(np.uint16)
    grid_out, grid = larch.denoise(on_grid, "auto", 8, return_stats=True)
    assert base.sigma == pytest.approx(grid.sigma * step, rel=1e-12)
    assert base.chosen_lam == pytest.approx(grid.chosen_lam / step, rel=1e-12)
    assert base.lam == pytest.approx(grid.lam, rel=1e-12)  # the solver's Lambda
    np.testing.assert_allclose(base_out, image.min() + grid_out * step, rtol=0, atol=1e-9)
    for a, b in ((1 / 255, 0.0), (3.0, -10.0)):
        out, stats = larch.denoise(a * image + b, "auto", 8, return_stats=True)
        assert stats.sigma == pytest.approx(abs(a) * base.sigma, rel=1e-9)
        assert stats.chosen_lam == pytest.approx(base.chosen_lam / abs(a), rel=1e-9)
        np.testing.assert_allclose(out, a * base_out + b, rtol=0, atol=abs(a) * step * 1.01)
        # sigma= in the image's units: the same choice as its levels on the grid.
        _, given = larch.denoise(a * image + b, "auto", 8, sigma=abs(a) * 15.0, return_stats=True)
        _, grid_given = larch.denoise(on_grid, "auto", 8, sigma=15.0 / step, return_stats=True)
        assert given.sigma == pytest.approx(abs(a) * 15.0)
        assert given.lam == pytest.approx(grid_given.lam, rel=1e-9)


def test_constant_and_volume_images():
    # A constant image: the rule alone, the output the input.
    flat = np.full((20, 30), 77, np.uint8)
    out, stats = larch.denoise(flat, return_stats=True)
    np.testing.assert_array_equal(out, flat)
    assert stats.sigma == 0 and stats.lam_method == "c/sigma" and stats.chosen_lam > 0
    # A volume: 3-D detail coefficients and the 6- and 26-neighbourhood rules.
    rng = np.random.default_rng(3)
    volume = np.clip(rng.normal(120, 10, (24, 20, 6)), 0, 255).astype(np.uint8)
    lams = {}
    for nbhd in (6, 26):
        out, stats = larch.denoise(volume, "auto", nbhd, return_stats=True)
        assert 8 < stats.sigma < 12
        np.testing.assert_array_equal(out, larch.denoise(volume, stats.lam, nbhd))
        lams[nbhd] = stats.chosen_lam
    assert lams[26] > 2 * lams[6]  # more arcs cost more edge: a larger Lambda


def test_auto_from_threads_equals_serial(photo):
    images = [np.ascontiguousarray(photo[k * 20:k * 20 + 150, k * 10:k * 10 + 160])
              for k in range(6)]
    serial = [larch.denoise(im, "auto", 8, return_stats=True) for im in images]
    with ThreadPoolExecutor(6) as pool:
        parallel = list(pool.map(lambda im: larch.denoise(im, "auto", 8, threads=2,
                                                          return_stats=True), images))
    for (a, sa), (b, sb) in zip(serial, parallel):
        np.testing.assert_array_equal(a, b)
        assert (sa.sigma, sa.chosen_lam) == (sb.sigma, sb.chosen_lam)


def test_core_weight_formula():
    # The core's lambdaFromWeight, which denoise_tv and the tool's --weight
    # use, is scikit-image's weight on L levels per unit: 1 / (2 weight L).
    for weight in (1e-3, 0.05, 0.1, 0.37, 2.0, 40.0):
        for kind, levels in (("bool", 1), ("uint8", 255), ("uint16", 65535)):
            assert _larch.levels_per_unit(kind) == levels
            assert _larch.lambda_from_weight(weight, levels) == pytest.approx(
                1 / (2 * weight * levels), rel=1e-15)
            assert larch.lambda_from_weight(weight, levels) == _larch.lambda_from_weight(
                weight, levels)
    # denoise_tv hands the solver exactly that Lambda, on every road.
    rng = np.random.default_rng(8)
    images = {"uint8": rng.integers(0, 256, (12, 10)).astype(np.uint8),
              "uint16": rng.integers(0, 65536, (12, 10)).astype(np.uint16),
              "bool": rng.random((12, 10)) > 0.5}
    # On the 8 neighbours (its default) a step across an axis crosses
    # 1 + sqrt(2) of weight, and Lambda grows by as much.
    cost = 1 + np.sqrt(2)
    for kind, image in images.items():
        _, stats = larch.denoise_tv(image, 0.2, return_stats=True)
        assert stats.lam == pytest.approx(
            cost * _larch.lambda_from_weight(0.2, _larch.levels_per_unit(kind)), rel=1e-14)
        _, stats = larch.denoise_tv(image, 0.2, 4, return_stats=True)
        assert stats.lam == _larch.lambda_from_weight(0.2, _larch.levels_per_unit(kind))
    floats = rng.random((12, 10))
    _, stats = larch.denoise_tv(floats, 0.2, return_stats=True)
    assert stats.lam == pytest.approx(cost * _larch.lambda_from_weight(0.2, 1.0) * stats.grid_step)


def test_the_interpreter_runs_while_lambda_is_chosen(runs_without_the_lock):
    # The choice alone (three solves), without the final solve.
    rng = np.random.default_rng(9)
    image = np.asfortranarray(np.clip(rng.normal(30000, 9000, (400, 400)), 0, 65535)
                              .astype(np.uint16))
    columns = [(w, *d, 0) for d, w in zip(*[a.tolist() for a in larch.neighborhood(8)])]
    runs_without_the_lock(lambda: _larch.choose_lambda("uint16", image, columns, 0.0, 1))


@pytest.mark.parametrize("dtype,nbhd,spacing", [(np.uint8, 6, None), (np.uint16, 26, None),
                                                (np.uint8, 6, (3.0, 1.0, 0.5)),
                                                (np.uint16, 26, (0.5, 2.0, 1.0))])
def test_tifffile_volume_is_the_tools(tool, tmp_path, dtype, nbhd, spacing):
    # A multi-page TIFF read with tifffile is (page, row, column); the tool
    # takes the same file's pages as planes. Passed as it stands, the volume
    # gets the tool's sigma, Lambda and output. Extents all different, so
    # that a transposed axis changes the rows the noise estimate sees. The
    # tool's --spacing is between rows, columns and pages: spacing (C, A, B).
    tifffile = pytest.importorskip("tifffile")
    rng = np.random.default_rng(12)
    planes, rows, cols = 7, 40, 29
    z, y, x = np.mgrid[:planes, :rows, :cols]
    top = np.iinfo(dtype).max
    scene = np.where((y - 20) ** 2 + (x - 12) ** 2 < 100 + 20 * z, 0.7, 0.3) + 0.01 * y
    noisy = np.clip(np.rint(top * (scene + rng.normal(0, 0.08, scene.shape))), 0, top)
    source, target = tmp_path / "in.tif", tmp_path / "out.tif"
    tifffile.imwrite(source, noisy.astype(dtype))
    volume = tifffile.imread(source)
    assert volume.shape == (planes, rows, cols)
    options = [] if spacing is None else ["--spacing", ",".join(str(spacing[a]) for a in (1, 2, 0))]
    completed = subprocess.run([tool, "denoise", str(source), str(target), "--nbhd", str(nbhd),
                                *options], capture_output=True, text=True)
    assert completed.returncode == 0, completed.stderr
    line = CHOICE_LINE.search(completed.stderr)
    assert line, completed.stderr
    out, stats = larch.denoise(volume, "auto", nbhd, spacing=spacing, return_stats=True)
    assert f"{stats.sigma:.6g}" == line["sigma"]
    assert f"{stats.chosen_lam:.6g}" == line["lam"]
    np.testing.assert_array_equal(out, tifffile.imread(target))


def test_colour_channels_are_the_tools(tool, tmp_path):
    # The tool solves an RGB file channel by channel, each with its own
    # Lambda; channel_axis=-1 on the same pixels gives its output.
    skimage_data = pytest.importorskip("skimage.data")
    clean = skimage_data.astronaut()[100:260, 160:300]
    rng = np.random.default_rng(13)
    image = np.clip(np.rint(clean + rng.normal(0, 20, clean.shape)), 0, 255).astype(np.uint8)
    stderr, tool_out = run_tool(tool, tmp_path, image, "--nbhd", "8")
    lines = CHOICE_LINE.findall(stderr)
    assert len(lines) == 3, stderr
    out, stats = larch.denoise(image, "auto", 8, channel_axis=-1, return_stats=True)
    np.testing.assert_array_equal(out, tool_out)
    assert [f"{s.chosen_lam:.6g}" for s in stats] == [line[3] for line in lines]


FEATURE_LINE = re.compile(r"larch: .*: Lambda (?P<lam>\S+) from --feature-size")


@pytest.mark.parametrize("nbhd", [4, 8])
def test_feature_size_is_the_tools(tool, tmp_path, nbhd):
    rng = np.random.default_rng(13)
    image = np.where(rng.random((40, 36)) < 0.1, 255, 90).astype(np.uint8)
    err, expected = run_tool(tool, tmp_path, image, "--data", "l1", "--feature-size", "2.5",
                             "--nbhd", str(nbhd), "--spacing", "1,2")
    out, stats = larch.denoise(image, neighborhood=nbhd, data="l1", feature_size=2.5,
                               spacing=(1, 2), return_stats=True)
    assert f"{stats.lam:.6g}" == FEATURE_LINE.search(err)["lam"]
    np.testing.assert_array_equal(out, expected)

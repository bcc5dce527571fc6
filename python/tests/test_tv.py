"""denoise_tv against scikit-image's denoise_tv_chambolle."""
import numpy as np
import pytest

import larch_tvl2 as larch

skimage = pytest.importorskip("skimage")
from skimage import data, util  # noqa: E402
from skimage.restoration import denoise_tv_chambolle  # noqa: E402


@pytest.fixture(scope="module")
def camera():
    """A real photograph (256 x 256 of scikit-image's camera) and a noisy copy."""
    clean = data.camera()[128:384, 128:384]
    rng = np.random.default_rng(0)
    noisy = util.img_as_ubyte(np.clip(util.img_as_float(clean) + rng.normal(0, 0.08, clean.shape),
                                      0, 1))
    return clean, noisy


def test_lambda_from_weight():
    assert larch.lambda_from_weight(0.1, 255) == pytest.approx(1 / 51)
    assert larch.lambda_from_weight(0.25, 65535) == pytest.approx(1 / (0.5 * 65535))
    # Scaling: Lambda times levels per unit is the weight's own constant.
    for w in (0.01, 0.3, 7.0):
        assert larch.lambda_from_weight(w, 1) == pytest.approx(
            255 * larch.lambda_from_weight(w, 255))


def tv_energy(u, g, weight, offsets, weights):
    """weight * TV(u) + 1/2 |u - g|^2 of the neighbourhood, in intensity units."""
    total = 0.5 * float(np.sum((u - g) ** 2))
    for d, w in zip(offsets, weights):
        src = tuple(slice(max(0, -k), n - max(0, k)) for k, n in zip(d, u.shape))
        dst = tuple(slice(max(0, k), n - max(0, -k)) for k, n in zip(d, u.shape))
        total += weight * w * float(np.sum(np.maximum(u[src] - u[dst], 0)))
    return total


@pytest.mark.parametrize("weight", [0.05, 0.1, 0.2])
def test_close_to_scikit_image_at_equal_weight(camera, weight):
    clean, noisy = camera
    ours = larch.denoise_tv(noisy, weight)
    converged = denoise_tv_chambolle(noisy, weight=weight, eps=1e-7, max_num_iter=3000)
    default = denoise_tv_chambolle(noisy, weight=weight)
    assert ours.dtype == converged.dtype == np.float64
    # The models differ only in the TV's discretisation: a few thousandths
    # of the intensity range apart on average, against scikit-image's
    # converged result; its default stopping leaves it about as far again.
    assert np.abs(ours - converged).mean() < 0.006
    assert np.abs(ours - default).mean() < 0.02
    psnr = skimage.metrics.peak_signal_noise_ratio
    reference = util.img_as_float(clean)
    assert abs(psnr(reference, ours) - psnr(reference, converged)) < 0.5
    # Exact: in its own model no image on the 1/255 grid does better, in
    # particular not scikit-image's result put on that grid.
    offsets, weights = larch.tv_neighborhood(8)
    g = util.img_as_float(noisy)
    rounded = np.rint(converged * 255) / 255
    assert tv_energy(ours, g, weight, offsets, weights) <= tv_energy(rounded, g, weight, offsets,
                                                                     weights)


def test_integer_images_are_solved_on_their_levels(camera):
    _, noisy = camera
    weight = 0.1
    offsets, weights = larch.tv_neighborhood(8)
    for image, levels in ((noisy, 255), (noisy.astype(np.uint16) * 257, 65535),
                          (noisy > 128, 1)):
        expected = larch.denoise(image, larch.lambda_from_weight(weight, levels),
                                 (offsets, weights)) / levels
        np.testing.assert_array_equal(larch.denoise_tv(image, weight), expected)


def test_float_and_integer_roads_agree(camera):
    _, noisy = camera
    as_float = util.img_as_float(noisy)
    ours_float = larch.denoise_tv(as_float, 0.1)
    ours_int = larch.denoise_tv(noisy, 0.1)
    # The same minimiser rounded to 1/255 and to the image range / 65535.
    step = (as_float.max() - as_float.min()) / 65535
    assert np.abs(ours_float - ours_int).max() <= 0.5 / 255 + step


@pytest.mark.parametrize("dtype,expected", [
    (np.uint8, np.float64), (np.uint16, np.float64), (np.bool_, np.float64),
    (np.int16, np.float64), (np.float16, np.float32), (np.float32, np.float32),
    (np.float64, np.float64)])
def test_output_dtype_is_scikit_images(dtype, expected):
    rng = np.random.default_rng(1)
    image = (rng.random((9, 8)) * (100 if dtype not in (np.bool_,) else 1.5)).astype(dtype)
    assert larch.denoise_tv(image, 0.1).dtype == expected
    assert denoise_tv_chambolle(image, weight=0.1).dtype == expected


def test_channels_are_denoised_one_by_one():
    rgb = data.astronaut()[:64, :48]
    out = larch.denoise_tv(rgb, 0.08, channel_axis=-1)
    assert out.shape == rgb.shape and out.dtype == np.float64
    for c in range(3):
        np.testing.assert_array_equal(out[..., c], larch.denoise_tv(rgb[..., c], 0.08))
    moved = larch.denoise_tv(np.moveaxis(rgb, -1, 0), 0.08, channel_axis=0)
    np.testing.assert_array_equal(np.moveaxis(moved, 0, -1), out)

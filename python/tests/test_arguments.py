"""Every bad argument: its exception type and message."""
import re

import numpy as np
import pytest

import larch_tvl2 as larch

IMG = np.arange(20, dtype=np.uint8).reshape(4, 5)
VOL = np.arange(24, dtype=np.uint8).reshape(2, 3, 4)

BAD = [
    # (description, call, exception, message pattern)
    ("complex image", lambda: larch.denoise(IMG.astype(complex), 1.0), TypeError,
     r"image must have a bool, integer or floating dtype, not complex128"),
    ("string image", lambda: larch.denoise([["a", "b"], ["c", "d"]], 1.0), TypeError,
     r"image must have a bool, integer or floating dtype"),
    ("object image", lambda: larch.denoise(np.array([[1, None], [2, 3]]), 1.0), TypeError,
     r"not object"),
    ("1-D image", lambda: larch.denoise(np.arange(5, dtype=np.uint8), 1.0), ValueError,
     re.escape("The 1st input arguement (input image) must be either two or three dimensional.")),
    ("4-D image", lambda: larch.denoise(np.zeros((2, 2, 2, 2), np.uint8), 1.0), ValueError,
     re.escape("The 1st input arguement (input image) must be either two or three dimensional.")),
    ("one row", lambda: larch.denoise(np.zeros((1, 5), np.uint8), 1.0), ValueError,
     re.escape("The 1st and 2nd dimensions of input image must be at least 2.")),
    ("one column", lambda: larch.denoise(np.zeros((3, 5, 1), np.uint8), 1.0), ValueError,
     re.escape("The 1st and 2nd dimensions of input image must be at least 2.")),
    ("no planes", lambda: larch.denoise(np.zeros((0, 3, 3), np.uint8), 1.0), ValueError,
     re.escape("The 3rd dimension of input image must be at least 1.")),
    ("nan pixel", lambda: larch.denoise(np.array([[0.0, 1.0], [np.nan, 2.0]]), 1.0), ValueError,
     r"image holds a non-finite value \(nan\) at pixel \(1, 0\)"),
    ("inf pixel", lambda: larch.denoise(np.array([[0.0, np.inf], [1.0, 2.0]]), 1.0), ValueError,
     r"image holds a non-finite value \(inf\) at pixel \(0, 1\)"),
    ("int span", lambda: larch.denoise(np.array([[0, 70000], [1, 2]], np.int32), 1.0), ValueError,
     r"an integer image must span at most 65535 levels; this int32 image spans 70000"),
    ("float range", lambda: larch.denoise(np.array([[-1e308, 1e308], [0.0, 1.0]]), 1.0),
     ValueError, r"image's value range does not fit a float64"),
    ("lam zero", lambda: larch.denoise(IMG, 0), ValueError,
     re.escape("The 2nd input arguement (Lambda) must be strictly positive.")),
    ("lam negative", lambda: larch.denoise(IMG, -1.5), ValueError,
     re.escape("The 2nd input arguement (Lambda) must be strictly positive.")),
    ("lam nan", lambda: larch.denoise(IMG, float("nan")), ValueError,
     re.escape("The 2nd input arguement (Lambda) must be finite.")),
    ("lam inf", lambda: larch.denoise(IMG, np.inf), ValueError,
     re.escape("The 2nd input arguement (Lambda) must be finite.")),
    ("lam bool", lambda: larch.denoise(IMG, True), TypeError, r"lam must be .*not bool"),
    ("lam too large", lambda: larch.denoise(IMG, 1e306), ValueError,
     re.escape("The 2nd input arguement (Lambda) must lie between 1e-300 and 1e+300.")),
    ("lam too small", lambda: larch.denoise(IMG, 1e-305), ValueError,
     re.escape("The 2nd input arguement (Lambda) must lie between 1e-300 and 1e+300.")),
    ("lam map too large", lambda: larch.denoise(IMG, np.full((4, 5), 1e308)), ValueError,
     re.escape("The 2nd input arguement (Lambda) must hold values between 0 and 1e+300.")),
    ("lam string", lambda: larch.denoise(IMG, "0.1"), TypeError,
     r"lam must be .auto., a positive number or an array of the image.s shape, not .0.1."),
    ("lam complex", lambda: larch.denoise(IMG, 1j), TypeError, r"lam must be a real number"),
    ("lam other string", lambda: larch.denoise(IMG, "Auto"), TypeError,
     r"lam must be .auto., a positive number or an array of the image.s shape, not .Auto."),
    ("sigma zero", lambda: larch.denoise(IMG, sigma=0), ValueError,
     r"sigma must be a positive finite number \(the noise deviation in the image's units\), "
     r"not 0.0"),
    ("sigma negative", lambda: larch.denoise(IMG, "auto", sigma=-2.5), ValueError,
     r"sigma must be a positive finite number .*, not -2.5"),
    ("sigma nan", lambda: larch.denoise(IMG, sigma=float("nan")), ValueError,
     r"sigma must be a positive finite number .*, not nan"),
    ("sigma inf", lambda: larch.denoise(VOL, None, sigma=np.inf), ValueError,
     r"sigma must be a positive finite number .*, not inf"),
    ("sigma string", lambda: larch.denoise(IMG, sigma="5"), TypeError,
     r"sigma must be a positive number \(the noise deviation in the image's units\), not '5'"),
    ("sigma bool", lambda: larch.denoise(IMG, sigma=True), TypeError,
     r"sigma must be a positive number .*, not True"),
    ("sigma with a Lambda", lambda: larch.denoise(IMG, 0.1, sigma=5), ValueError,
     r"sigma is used only to choose Lambda: give lam='auto' \(or no lam\) with sigma, "
     r"not a Lambda"),
    ("sigma with a map", lambda: larch.denoise(IMG, np.ones((4, 5)), sigma=5), ValueError,
     r"sigma is used only to choose Lambda"),
    ("sigma tiny on grid", lambda: larch.denoise(np.array([[0.0, 1e300], [0.0, 1.0]]),
                                                 sigma=1e-320), ValueError,
     r"sigma divided by the grid step of this image .* is not a positive finite number"),
    ("map of objects", lambda: larch.denoise(IMG, np.full((4, 5), None)), TypeError,
     r"lam map must have a real numeric dtype, not object"),
    ("lam tiny on grid", lambda: larch.denoise(np.array([[0.0, 1e-300], [0.0, 0.0]]), 1e-20),
     ValueError, r"lam times the grid step of this image .* is not a positive finite number"),
    ("subnormal span, auto", lambda: larch.denoise(np.array([[0, 5e-324], [0, 5e-324]])),
     ValueError, r"image spans only 5e-324 \(max - min\): too little for a grid of 65536 levels "
     r"in float64, whose step would be below 2.2250738585072014e-308; scale the image up"),
    ("subnormal span, map", lambda: larch.denoise(np.array([[0, 5e-324], [0, 5e-324]]),
                                                  np.ones((2, 2))), ValueError,
     r"image spans only 5e-324"),
    ("span with a subnormal step", lambda: larch.denoise(np.array([[0, 1e-304], [0, 0]]), 1.0),
     ValueError, r"image spans only 1e-304"),
    ("sigma too large", lambda: larch.denoise(IMG, sigma=1e300), ValueError,
     r"sigma is too large for this image: the Lambda chosen from it would lie below 1e-300 "
     r"\(as the solver takes it\)"),
    ("sigma too large on a grid", lambda: larch.denoise(np.array([[0.0, 1.0], [0.5, 1.0]]),
                                                         sigma=1e290), ValueError,
     r"sigma is too large for this image"),
    ("auto without a weighted arc", lambda: larch.denoise(IMG, "auto", ([[1, 0], [-1, 0]], 0)),
     ValueError, r"lam='auto' needs a neighborhood with an arc of positive weight: give lam"),
    ("map shape", lambda: larch.denoise(IMG, np.ones((5, 4))), ValueError,
     re.escape("The 1st and 2nd input arguements must have the same dimension.")),
    ("map 2-D for volume", lambda: larch.denoise(VOL, np.ones((2, 3))), ValueError,
     re.escape("The 1st and 2nd input arguements must have the same dimension.")),
    ("2-D map for a volume of one plane",
     lambda: larch.denoise(np.zeros((1, 3, 4), np.uint8), np.ones((3, 4))), ValueError,
     re.escape("The 1st and 2nd input arguements must have the same dimension.")),
    ("map complex", lambda: larch.denoise(IMG, np.ones((4, 5), complex)), TypeError,
     r"lam map must have a real numeric dtype, not complex128"),
    ("map negative", lambda: larch.denoise(IMG, np.where(np.arange(20).reshape(4, 5) == 13,
                                                         -0.5, 1.0)), ValueError,
     r"lam holds a negative value \(-0.5\) at pixel \(2, 3\)"),
    ("map nan", lambda: larch.denoise(VOL, np.where(np.arange(24).reshape(2, 3, 4) == 17,
                                                    np.nan, 1.0)), ValueError,
     r"lam holds a non-finite value \(nan\) at pixel \(1, 1, 1\)"),
    ("map inf", lambda: larch.denoise(IMG, np.full((4, 5), np.inf)), ValueError,
     r"lam holds a non-finite value \(inf\) at pixel \(0, 0\)"),
    ("preset 3-D on 2-D", lambda: larch.denoise(IMG, 1.0, 6), ValueError,
     r"neighborhood must be 4 or 8 for a 2-D image, not 6"),
    ("preset 2-D on 3-D", lambda: larch.denoise(VOL, 1.0, 8), ValueError,
     r"neighborhood must be 6 or 26 for a 3-D image, not 8"),
    ("preset unknown", lambda: larch.denoise(IMG, 1.0, 5), ValueError,
     r"neighborhood must be 4 or 8 for a 2-D image, not 5"),
    ("neighborhood bool", lambda: larch.denoise(IMG, 1.0, True), TypeError,
     r"neighborhood must be None, 4, 8, 6, 26 or a pair \(offsets, weights\), not bool"),
    ("neighborhood string", lambda: larch.denoise(IMG, 1.0, "4"), TypeError,
     r"neighborhood must be None, 4, 8, 6, 26 or a pair \(offsets, weights\), not str"),
    ("neighborhood float", lambda: larch.denoise(IMG, 1.0, 4.0), TypeError,
     r"not float"),
    ("offsets only", lambda: larch.denoise(IMG, 1.0, np.array([[1, 0], [-1, 0]])), TypeError,
     r"a pair \(offsets, weights\), not ndarray"),
    ("offsets of a 3-D image on 2-D", lambda: larch.denoise(IMG, 1.0, ([[1, 0, 0], [-1, 0, 0]], 1)),
     ValueError, r"neighborhood offsets must have shape \(k, 2\) for a 2-D image, not \(2, 3\)"),
    ("offsets fraction", lambda: larch.denoise(IMG, 1.0, ([[1.5, 0], [-1.5, 0]], 1)), ValueError,
     r"neighborhood offsets must be whole numbers in the 32-bit range"),
    ("offsets too large", lambda: larch.denoise(IMG, 1.0, ([[2**31, 0], [-2**31, 0]], 1)),
     ValueError, r"neighborhood offsets must be whole numbers in the 32-bit range"),
    ("offsets nan", lambda: larch.denoise(IMG, 1.0, ([[np.nan, 0], [1, 0]], 1)), ValueError,
     r"whole numbers"),
    ("offsets complex", lambda: larch.denoise(IMG, 1.0, (np.ones((2, 2), complex), 1)), TypeError,
     r"neighborhood offsets must be integers, not complex128"),
    ("33 offsets", lambda: larch.denoise(IMG, 1.0, (
        [[k, 1] for k in range(-8, 9) if k] + [[-k, -1] for k in range(-8, 9) if k] + [[0, 0]], 1)),
     ValueError,
     re.escape("At most 32 out-going arcs are allowed for each pixel (can be extended later)!")),
    ("weights count", lambda: larch.denoise(IMG, 1.0, ([[1, 0], [-1, 0]], [1, 1, 1])), ValueError,
     r"neighborhood weights must be one number or 2 \(one per offset\), not shape \(3,\)"),
    ("weights negative", lambda: larch.denoise(IMG, 1.0, ([[1, 0], [-1, 0]], [1, -1])), ValueError,
     re.escape("Row 2 of the 3rd input arguement must use non-negative finite values.")),
    ("weights inf", lambda: larch.denoise(IMG, 1.0, ([[1, 0], [-1, 0]], np.inf)), ValueError,
     re.escape("Row 2 of the 3rd input arguement must use non-negative finite values.")),
    ("weights string", lambda: larch.denoise(IMG, 1.0, ([[1, 0], [-1, 0]], "1")), TypeError,
     r"neighborhood weights must be real numbers"),
    ("no negation", lambda: larch.denoise(IMG, 1.0, ([[1, 0], [0, 1], [0, -1]], 1)), ValueError,
     re.escape("The 3rd input arguement (neighborhood description) must list the negation of "
               "every column.")),
    ("three times", lambda: larch.denoise(IMG, 1.0, ([[1, 0]] * 3 + [[-1, 0]] * 3, 1)), ValueError,
     re.escape("may list a column and its negation at most twice each, and the zero column at "
               "most once.")),
    ("unbalanced", lambda: larch.denoise(IMG, 1.0, ([[1, 0], [1, 0], [-1, 0]], 1)), ValueError,
     re.escape("may list a column and its negation at most twice each")),
    ("zero twice", lambda: larch.denoise(IMG, 1.0, ([[0, 0], [0, 0]], 1)), ValueError,
     re.escape("and the zero column at most once.")),
    # A volume of one plane: the columns across planes are judged before
    # they are dropped.
    ("unpaired plane offset on one plane",
     lambda: larch.denoise(np.zeros((1, 3, 4), np.uint8), 1.0,
                           ([[0, 1, 0], [0, -1, 0], [1, 0, 0]], 1)), ValueError,
     re.escape("The 3rd input arguement (neighborhood description) must list the negation of "
               "every column.")),
    ("negative plane weight on one plane",
     lambda: larch.denoise(np.zeros((1, 3, 4), np.uint8), 1.0,
                           ([[1, 0, 0], [-1, 0, 0]], [-1, 1])), ValueError,
     re.escape("Row 2 of the 3rd input arguement must use non-negative finite values.")),
    ("threads negative", lambda: larch.denoise(IMG, 1.0, threads=-1), ValueError,
     r"threads must be None, 0 or a positive int, not -1"),
    ("threads float", lambda: larch.denoise(IMG, 1.0, threads=2.0), TypeError,
     r"threads must be None, 0 or a positive int, not 2.0"),
    ("threads bool", lambda: larch.denoise(IMG, 1.0, threads=True), TypeError,
     r"threads must be None, 0 or a positive int, not True"),
    ("positional threads", lambda: larch.denoise(IMG, 1.0, 4, 2), TypeError,
     r"positional argument"),
    ("tv weight zero", lambda: larch.denoise_tv(IMG, 0), ValueError,
     r"weight must be None or a positive finite number, not 0"),
    ("tv weight string", lambda: larch.denoise_tv(IMG, "0.1"), TypeError,
     r"weight must be None or a positive number, not '0.1'"),
    ("tv channel axis", lambda: larch.denoise_tv(VOL, 0.1, channel_axis=3), ValueError,
     r"channel_axis 3 is out of range for a 3-D image"),
    ("preset function", lambda: larch.neighborhood(7), ValueError,
     r"connectivity must be 4, 8, 6 or 26, not 7"),
    ("weight formula", lambda: larch.lambda_from_weight(0.1, 0), ValueError,
     r"levels_per_unit must be a positive finite number, not 0"),
]


@pytest.mark.parametrize("call,exception,message", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_argument(call, exception, message):
    with pytest.raises(exception, match=message):
        call()


def test_edge_values_that_are_accepted():
    # Zero Lambda values in a map, no arcs at all, 32 offsets, tiny Lambda.
    out = larch.denoise(IMG, np.zeros((4, 5)))
    assert out.dtype == np.uint8
    np.testing.assert_array_equal(larch.denoise(IMG, 1.0, (np.zeros((0, 2)), 1.0)), IMG)
    offsets = [[k, 1] for k in range(-8, 9) if k] + [[-k, -1] for k in range(-8, 9) if k]
    assert len(offsets) == 32
    larch.denoise(IMG, 1.0, (offsets, 1.0))
    assert larch.denoise(IMG, 1e-12).dtype == np.uint8
    # The ends of the accepted Lambda range: a huge Lambda returns the input,
    # a tiny one the constant closest to it in the pointwise-smallest sense.
    np.testing.assert_array_equal(larch.denoise(IMG, 1e300), IMG)
    np.testing.assert_array_equal(larch.denoise(IMG, np.full((4, 5), 1e300)), IMG)
    assert len(np.unique(larch.denoise(IMG, 1e-300))) == 1
    # The narrowest float span with a normal grid step, and the largest sigma
    # whose Lambda the solver still takes.
    tiny = np.finfo(np.float64).tiny
    narrow = np.array([[0.0, 65536 * tiny], [0.5 * 65536 * tiny, 0.0]])
    scaled = 2.0**1000  # exact both ways: the same grid, the same Lambda on it
    np.testing.assert_array_equal(larch.denoise(narrow, 1e100),
                                  larch.denoise(narrow * scaled, 1e100 / scaled) / scaled)
    assert larch.denoise(IMG, sigma=1e100).dtype == np.uint8
    # A list image and a numpy scalar Lambda.
    np.testing.assert_array_equal(larch.denoise(IMG.tolist(), np.float32(0.5)),
                                  larch.denoise(IMG.astype(np.int64), 0.5))

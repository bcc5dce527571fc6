"""The numpy side of the solver: argument checks, the mapping of numpy arrays
onto the core's column-major problem, and the way back."""
import dataclasses
import numbers
import sys

import numpy as np

from . import _larch

# Levels of the grid a floating image is solved on.
GRID_LEVELS = 65536

_PRESETS = {2: (4, 8), 3: (6, 26)}


@dataclasses.dataclass(frozen=True)
class Stats:
    """Counters and phase times of one solve.

    Attributes
    ----------
    pushes, relabels, gaps, gap_nodes : int
        Push-relabel counters, as the plug-ins report them.
    updates : int
        Level splits of the descent.
    node_count, arc_count : int
        Size of the flow network (pixels + 2, and arcs with their reverses).
    min_level, max_level : int
        Smallest and largest input level on the solver's grid.
    constant : bool
        The image has one level only; the output is the input.
    threads : int
        Solver threads the run used.
    prepare_seconds, general_init_seconds, solve_seconds : float
        Time to build the network, to create the output array, and to solve.
    lam : float or None
        The Lambda the solver used on its integer levels (None for a map).
    grid_step, grid_origin : float
        The solver's level k stands for ``grid_origin + k * grid_step`` in
        the image's units (step 1 and origin 0, or the shift of an integer
        image, for integer images).
    sigma : float or None
        With ``lam="auto"``: the noise deviation the choice used, given or
        estimated, in the image's units (grey levels for integer images).
    chosen_lam : float or None
        With ``lam="auto"``: the Lambda chosen, in the image's units (equal
        to ``lam`` for integer images, ``lam / grid_step`` for floats).
    lam_method : str or None
        With ``lam="auto"``: ``"sure"`` (the risk estimate picked it) or
        ``"c/sigma"`` (the fitted rule alone, for a constant image).
    """

    pushes: int
    relabels: int
    gaps: int
    gap_nodes: int
    updates: int
    node_count: int
    arc_count: int
    min_level: int
    max_level: int
    constant: bool
    threads: int
    prepare_seconds: float
    general_init_seconds: float
    solve_seconds: float
    lam: object
    grid_step: float
    grid_origin: float
    sigma: object = None
    chosen_lam: object = None
    lam_method: object = None


def neighborhood(connectivity):
    """A neighbourhood preset as offsets and weights in numpy axis order.

    Parameters
    ----------
    connectivity : {4, 8, 6, 26}
        4 or 8 neighbours of a 2-D image, 6 or 26 of a 3-D one.

    Returns
    -------
    offsets : ndarray of int, shape (k, 2) or (k, 3)
        One row per arc: the step along axis 0, axis 1 (and axis 2).
    weights : ndarray of float, shape (k,)
        1 along an axis, 1/sqrt(2) across a face diagonal, 1/sqrt(3) across
        a cube diagonal.

    Examples
    --------
    >>> offsets, weights = larch.neighborhood(4)
    >>> offsets.tolist()
    [[1, 0], [-1, 0], [0, 1], [0, -1]]
    """
    if isinstance(connectivity, (bool, np.bool_)) or not isinstance(connectivity, numbers.Integral):
        raise TypeError(f"connectivity must be 4, 8, 6 or 26, not {connectivity!r}")
    if int(connectivity) not in (4, 8, 6, 26):
        raise ValueError(f"connectivity must be 4, 8, 6 or 26, not {connectivity!r}")
    ndim, columns = _larch.neighborhood(int(connectivity))
    offsets = np.array([c[1:1 + ndim] for c in columns], dtype=np.int64)
    weights = np.array([c[0] for c in columns], dtype=np.float64)
    return offsets, weights


_preset = neighborhood  # under another name: denoise's argument hides it


def _pixel_name(index):
    return "(" + ", ".join(str(int(i)) for i in index) + ")"


def _check_image(image):
    array = np.asarray(image)
    kind = array.dtype.kind
    if kind not in "buif":
        raise TypeError(f"image must have a bool, integer or floating dtype, not {array.dtype}")
    # The plug-ins' rules for the shape (2-D or 3-D, extents, pixel limit),
    # before anything of the size of the image is made.
    _larch.check_shape(array.shape)
    if kind == "f":
        finite = np.isfinite(array)
        if not finite.all():
            bad = np.argwhere(~finite)[0]
            raise ValueError(f"image holds a non-finite value ({array[tuple(bad)]}) at pixel "
                             f"{_pixel_name(bad)}")
    return array


def _check_lam(lam, shape):
    """Returns (scalar, None) or (None, float64 map)."""
    if isinstance(lam, (bool, np.bool_)):
        raise TypeError("lam must be a positive number or an array of the image's shape, not bool")
    if isinstance(lam, (str, bytes)):
        raise TypeError("lam must be 'auto', a positive number or an array of the image's shape, "
                        f"not {lam!r}")
    if isinstance(lam, numbers.Number) or (isinstance(lam, np.ndarray) and lam.ndim == 0):
        if isinstance(lam, np.ndarray):
            lam = lam[()]
        if isinstance(lam, (complex, np.complexfloating)) or not isinstance(lam, numbers.Real):
            raise TypeError(f"lam must be a real number, not {type(lam).__name__}")
        return float(lam), None  # its value is judged by the plug-ins' rules
    try:
        array = np.asarray(lam)
    except Exception as error:  # ragged lists and the like
        raise TypeError(f"lam must be a positive number or an array of the image's shape: {error}")
    if array.dtype.kind not in "buif":
        raise TypeError(f"lam map must have a real numeric dtype, not {array.dtype}")
    values = array.astype(np.float64)
    if values.shape != tuple(shape):
        return None, values  # refused by the plug-ins' rules
    finite = np.isfinite(values)
    if not finite.all():
        bad = np.argwhere(~finite)[0]
        raise ValueError(f"lam holds a non-finite value ({values[tuple(bad)]}) at pixel "
                         f"{_pixel_name(bad)}")
    negative = values < 0
    if negative.any():
        bad = np.argwhere(negative)[0]
        raise ValueError(f"lam holds a negative value ({values[tuple(bad)]}) at pixel "
                         f"{_pixel_name(bad)}")
    return None, values


def _check_neighborhood(neighborhood, ndim):
    """Returns the columns [(weight, d0, d1, d2), ...] for an image of ndim axes."""
    presets = _PRESETS[ndim]
    if neighborhood is None:
        neighborhood = presets[0]
    if isinstance(neighborhood, (bool, np.bool_)):
        raise TypeError("neighborhood must be None, 4, 8, 6, 26 or a pair (offsets, weights), "
                        "not bool")
    if isinstance(neighborhood, numbers.Integral):
        if int(neighborhood) not in presets:
            raise ValueError(f"neighborhood must be {presets[0]} or {presets[1]} for a "
                             f"{ndim}-D image, not {int(neighborhood)}")
        offsets, weights = _preset(int(neighborhood))
    elif isinstance(neighborhood, (tuple, list)) and len(neighborhood) == 2:
        offsets, weights = neighborhood
    else:
        raise TypeError("neighborhood must be None, 4, 8, 6, 26 or a pair (offsets, weights), "
                        f"not {type(neighborhood).__name__}")

    offsets = np.asarray(offsets)
    if offsets.dtype.kind not in "buif" or offsets.dtype.kind == "b":
        raise TypeError(f"neighborhood offsets must be integers, not {offsets.dtype}")
    if offsets.size == 0:
        offsets = offsets.reshape(0, ndim)
    if offsets.ndim != 2 or offsets.shape[1] != ndim:
        raise ValueError(f"neighborhood offsets must have shape (k, {ndim}) for a {ndim}-D image, "
                         f"not {offsets.shape}")
    count = offsets.shape[0]
    as_float = offsets.astype(np.float64)
    if not (np.isfinite(as_float).all() and (as_float == np.trunc(as_float)).all()
            and (as_float >= -2**31).all() and (as_float <= 2**31 - 1).all()):
        raise ValueError("neighborhood offsets must be whole numbers in the 32-bit range")
    steps = as_float.astype(np.int64)

    weights = np.asarray(weights)
    if weights.dtype.kind not in "buif" or weights.dtype.kind == "b":
        raise TypeError(f"neighborhood weights must be real numbers, not {weights.dtype}")
    if weights.ndim == 0:
        weights = np.full(count, float(weights))
    if weights.shape != (count,):
        raise ValueError(f"neighborhood weights must be one number or {count} (one per offset), "
                         f"not shape {weights.shape}")
    weights = weights.astype(np.float64)
    # The count, the weights' values and the pairing of every offset with its
    # negation are judged by the plug-ins' rules.
    rows = [tuple(int(v) for v in row) for row in steps]
    return [(float(w), *row, *([0] * (3 - ndim))) for w, row in zip(weights, rows)]


def _is_auto(lam):
    return lam is None or (isinstance(lam, str) and lam == "auto")


def _check_sigma(sigma, automatic):
    """sigma as a float, or None to estimate it."""
    if sigma is None:
        return None
    if not automatic:
        raise ValueError("sigma is used only to choose Lambda: give lam='auto' (or no lam) "
                         "with sigma, not a Lambda")
    if isinstance(sigma, np.ndarray) and sigma.ndim == 0:
        sigma = sigma[()]
    if isinstance(sigma, (bool, np.bool_)) or not isinstance(sigma, numbers.Real):
        raise TypeError(f"sigma must be a positive number (the noise deviation in the image's "
                        f"units), not {sigma!r}")
    value = float(sigma)
    if not (np.isfinite(value) and value > 0):
        raise ValueError(f"sigma must be a positive finite number (the noise deviation in the "
                         f"image's units), not {value!r}")
    return value


def _choice_pixels(array, solver_kind, pixels):
    """The kind and pixels the automatic Lambda is chosen on.

    The tool's own roads: bool, uint8 and uint16 as they are; int8 and int16
    offset-binary (value + 2**(bits - 1)) on 8 and 16 bits, as the tool
    stores signed samples. Every other dtype on the levels the solver gets
    (16-bit). A shift moves neither the minimiser nor the noise, but the
    choice's fine grid depends on the highest level, so the signed images
    take the tool's shift to choose as the tool does.
    """
    if array.dtype == np.int8:
        return "uint8", np.array(array.astype(np.int16) + 128, dtype=np.uint8, order="F")
    if array.dtype == np.int16:
        return "uint16", np.array(array.astype(np.int32) + 32768, dtype=np.uint16, order="F")
    return solver_kind, pixels


def _unsigned(dtype, origin):
    """The unsigned dtype of dtype's width, and origin's bits in it."""
    unsigned = np.dtype(f"u{np.dtype(dtype).itemsize}")
    return unsigned, unsigned.type(origin % (1 << (8 * unsigned.itemsize)))


def _shifted(array, origin):
    """array - origin, for an integer array whose values lie in origin ..
    origin + 65535.

    Taken in the unsigned type of the array's width: the difference wraps
    modulo 2**bits there, and the true one, below 2**16, is what is left.
    No wider type holds every uint64 and int64 value at once.
    """
    if not origin:
        return array
    unsigned, bits = _unsigned(array.dtype, origin)
    return array.view(unsigned) - bits


def _unshifted(levels, origin, dtype):
    """levels + origin in dtype: the way back from _shifted."""
    unsigned, bits = _unsigned(dtype, origin)
    return (levels.astype(unsigned) + bits).view(dtype)


def _check_threads(threads):
    if threads is None:
        return 0
    if isinstance(threads, (bool, np.bool_)) or not isinstance(threads, numbers.Integral):
        raise TypeError(f"threads must be None or a positive int, not {threads!r}")
    if int(threads) < 1:
        raise ValueError(f"threads must be None or a positive int, not {int(threads)}")
    return min(int(threads), 1 << 20)


def _solve(kind, pixels, lam, lam_map, columns, threads, verbose, data="l2"):
    """Runs the core on a Fortran-ordered private copy; returns (levels, stats dict).

    With verbose, the plug-ins' console text goes to sys.stdout as the core
    writes it: the banner and neighbourhood line before the solve, the report
    after it."""
    def write(text):
        sys.stdout.write(text)
        sys.stdout.flush()
    return _larch.solve(kind, pixels, lam, lam_map, columns, threads,
                        write if verbose else None, data)


def denoise(image, lam="auto", neighborhood=None, *, data="l2", sigma=None, threads=None,
            verbose=False, return_stats=False):
    """Exact total-variation (TV_L2 or TV_L1) denoising of a 2-D or 3-D image.

    Returns the pointwise-smallest image ``u`` with values between
    ``image.min()`` and ``image.max()`` that minimises

        sum over arcs p->q of weight * max(u[p] - u[q], 0)
        + sum over pixels p of lam[p] * (u[p] - image[p])**2

    or, with ``data="l1"``, ``lam[p] * |u[p] - image[p]|`` in the second sum

    where every offset ``d`` of the neighbourhood gives an arc from each
    pixel ``p`` to ``p + d`` inside the image. With the presets (every offset
    listed with its negation, at equal weights) each pair of neighbours adds
    ``weight * |u[p] - u[q]|``. The result equals what the Larch plug-ins
    return for the same image, Lambda and neighbourhood.

    Parameters
    ----------
    image : ndarray, 2-D or 3-D
        Axis 0 is rows, axis 1 columns, axis 2 (3-D) slices; each of axes 0
        and 1 has at least 2 pixels. Any memory order and strides.

        * ``bool``, ``uint8``, ``uint16``: solved exactly on their integer
          levels; the result has the image's dtype.
        * other integer dtypes (``int8`` to ``uint64``): solved exactly as
          well, when ``image.max() - image.min() <= 65535``, wherever that
          span lies in the dtype's range (the image is shifted onto 16-bit
          levels and back); the result has the image's dtype.
        * floating dtypes: solved on a grid of 2**16 levels spanning
          ``[image.min(), image.max()]``, of step ``s = (max - min) / 65535``.
          The image is rounded to the grid (by at most ``s / 2``), and the
          result is the exact minimiser over images on the grid for the
          rounded image. Since the minimiser moves by no more than its input
          does (in the largest pixel difference) and the grid's minimiser is
          the continuous one rounded to the grid, every pixel of the result
          lies within ``s`` of the exact continuous minimiser. An image that
          already lies on the grid is solved exactly. The result has the
          image's dtype. A span so small that ``s`` would be subnormal
          (below about 1.5e-303) is refused.
    lam : "auto", None, float or ndarray, optional
        Lambda: a positive number, or an array of the image's shape with
        values >= 0 (one Lambda per pixel; 0 leaves a pixel to its
        neighbours). In the image's own units: on a float image's grid the
        solver's Lambda is ``lam * s``, so scaling an image by ``a`` and
        ``lam`` by ``1 / a`` scales the result by ``a``.

        ``"auto"`` (the default) or None: Lambda is chosen from the image,
        as the command-line tool ``larch denoise`` chooses it without
        ``--lambda``: the noise deviation is estimated (through the
        combination of 7 x 7 patches the scene leaves least in) unless
        ``sigma`` gives it, a rule fitted on photographs for the
        neighbourhood gives a first Lambda, and Stein's unbiased risk
        estimate of three candidates near it (three solves, of half the
        image from 4096 pixels on) picks the Lambda. ``bool``, ``uint8`` and ``uint16``
        images get the tool's Lambda for the same image and neighbourhood;
        ``int8`` and ``int16`` that of the tool's signed 8- and 16-bit
        files. Every other dtype is chosen on the levels it is solved on,
        as a 16-bit image: other integers on their (shifted) grey levels,
        floats on their grid of 2**16 levels, so that the rule's reference
        noise (20 levels of 255) is taken relative to the float image's
        range rather than a dtype's; the Lambda chosen on the grid is the
        solver's, ``lam = Lambda / s`` in the image's units. ``verbose``
        prints the deviation and the Lambda; the :class:`Stats` hold them.
    data : {"l2", "l1"}, optional
        The data term: ``"l2"`` (the default) the square above, ``"l1"`` the
        absolute value (TV-L1). TV-L1 removes impulse noise (salt and pepper,
        dead pixels) and keeps the contrast of what it keeps: a feature goes
        or stays whole, by its size rather than its contrast. Its Lambda is a
        scale and must be given (a number or a map); on a float image's grid
        both terms scale with the step, so the solver's Lambda is ``lam``.
    sigma : float, optional
        Only with ``lam="auto"``: the deviation of the image's noise, in
        the image's own units (grey levels for integer images, as the tool's
        ``--sigma``; intensity units for floats), used instead of the
        estimate. Finite and > 0.
    neighborhood : {None, 4, 8, 6, 26} or (offsets, weights), optional
        None takes 4 for a 2-D image and 6 for a 3-D one; 4 and 8 (2-D), 6
        and 26 (3-D) are the presets of :func:`larch.neighborhood`. Or an
        explicit description: ``offsets`` of shape (k, image.ndim), whole
        numbers in numpy axis order (a row ``(1, 0)`` links each pixel to the
        next row), at most 32 of them, every offset with its negation among
        them; ``weights`` one number or k numbers, finite and >= 0.
    threads : int, optional
        Solver threads. None takes the environment variable LARCH_THREADS
        when set, else the cores this process may use, fewer for small
        images. The result never depends on it.
    verbose : bool, optional
        Print the plug-ins' banner, neighbourhood line and timing and
        statistics report to ``sys.stdout``, after the line of the noise
        deviation and Lambda chosen with ``lam="auto"``.
    return_stats : bool, optional
        Also return the run's :class:`Stats`.

    Returns
    -------
    out : ndarray
        The minimiser, of the image's shape and dtype; in Fortran order when
        the image is Fortran-ordered (and not C-ordered), else in C order.
    stats : Stats
        Only with ``return_stats=True``.

    Raises
    ------
    TypeError
        An argument of the wrong type (a complex image, a string Lambda ...).
    ValueError
        An argument of the right type with a wrong value; a Lambda map value
        that is negative or not finite is named with its pixel.
    MemoryError
        The solver's arrays cannot be had: 32 bytes per pixel and 8 more
        per neighbour for the presets and other descriptions whose offsets
        are distinct, each with its negation and a positive weight; about
        100 bytes per pixel and more per arc for any other.
    KeyboardInterrupt
        SIGINT (Ctrl-C) during the call, on the main thread: the solve
        stops within a fraction of a second and releases its arrays.

    Notes
    -----
    The interpreter lock is released while the solver runs, and calls share
    no state: several Python threads may call ``denoise`` at once. The
    solver runs on a thread of its own while the calling thread waits and,
    every 20 ms, lets Python's signal handlers run; a handler that raises
    stops the solve and its exception is raised.

    Examples
    --------
    >>> import numpy as np, larch
    >>> noisy = np.clip(np.random.default_rng(0).normal(128, 30, (64, 64)), 0, 255).astype(np.uint8)
    >>> out = larch.denoise(noisy, 0.05)
    >>> out.dtype, out.shape
    (dtype('uint8'), (64, 64))
    >>> out, stats = larch.denoise(noisy, "auto", return_stats=True)
    >>> 25 < stats.sigma < 35
    True
    """
    array = _check_image(image)
    automatic = _is_auto(lam)
    if not isinstance(data, str) or data not in ("l2", "l1"):
        raise ValueError(f"data must be 'l2' or 'l1', not {data!r}")
    if data == "l1" and automatic:
        raise ValueError("data='l1' needs lam (a number or a map): the automatic Lambda is "
                         "fitted to the square data term")
    sigma = _check_sigma(sigma, automatic)
    lam_value, lam_map = (1.0, None) if automatic else _check_lam(lam, array.shape)
    columns = _check_neighborhood(neighborhood, array.ndim)
    solver_threads = _check_threads(threads)

    shape = array.shape
    # A volume of one slice is a 2-D image to the core; arcs across slices
    # would lead outside it anyway, once the columns passed as they are.
    if array.ndim == 3 and shape[2] == 1:
        _larch.check_columns(shape, columns)
        array = array.reshape(shape[:2])
        if lam_map is not None:
            # A map of another shape keeps a shape of its own, to be refused.
            lam_map = lam_map.reshape(shape[:2] if lam_map.shape == shape
                                      else lam_map.shape + (1,))
        columns = [c for c in columns if c[3] == 0]
    keep_fortran = (isinstance(image, np.ndarray) and image.flags.f_contiguous
                    and not image.flags.c_contiguous)

    kind = array.dtype.kind
    step, origin = 1.0, 0.0
    if array.dtype == np.bool_:
        solver_kind, pixels = "bool", np.array(array, dtype=np.uint8, order="F")
    elif array.dtype == np.uint8:
        solver_kind, pixels = "uint8", np.array(array, order="F", copy=True)
    elif array.dtype == np.uint16:
        solver_kind, pixels = "uint16", np.array(array, order="F", copy=True)
    elif kind in "iu":
        low, high = int(array.min()), int(array.max())
        if high - low > GRID_LEVELS - 1:
            raise ValueError(f"an integer image must span at most {GRID_LEVELS - 1} levels; this "
                             f"{array.dtype} image spans {high - low} (convert it to float to "
                             "solve it on a grid)")
        origin = 0 if low >= 0 and high < GRID_LEVELS else low
        solver_kind, pixels = "uint16", np.array(_shifted(array, origin), dtype=np.uint16,
                                                 order="F")
    else:
        low, high = float(array.min()), float(array.max())
        span = high - low
        if not np.isfinite(span):
            raise ValueError("image's value range does not fit a float64")
        origin = low
        step = span / (GRID_LEVELS - 1) if span > 0 else 1.0
        # A subnormal step has lost its precision (or is 0): the grid and
        # Lambda on it would be noise, not an approximation.
        if span > 0 and step < np.finfo(np.float64).tiny:
            raise ValueError(f"image spans only {span!r} (max - min): too little for a grid of "
                             f"{GRID_LEVELS} levels in float64, whose step would be below "
                             f"{np.finfo(np.float64).tiny!r}; scale the image up")
        values = np.asarray(array, dtype=np.float64)
        grid = np.rint((values - low) / step) if span > 0 else np.zeros(values.shape)
        solver_kind, pixels = "uint16", np.array(np.clip(grid, 0, GRID_LEVELS - 1),
                                                 dtype=np.uint16, order="F")
        if data == "l1":
            pass  # both terms scale with the step: the solver's Lambda is lam
        elif automatic:
            pass  # chosen on the grid below, in the solver's units already
        elif lam_value is not None:
            # A Lambda the plug-ins refuse goes on as it is, to be refused.
            if np.isfinite(lam_value) and lam_value > 0:
                if not (np.isfinite(lam_value * step) and lam_value * step > 0):
                    raise ValueError("lam times the grid step of this image "
                                     f"({step!r}) is not a positive finite number")
                lam_value *= step
        else:
            lam_map = lam_map * step
            if not np.isfinite(lam_map).all():
                raise ValueError("lam map times the grid step of this image "
                                 f"({step!r}) is not finite")

    choice = None
    if automatic:
        choice_kind, choice_pixels = _choice_pixels(array, solver_kind, pixels)
        levels_sigma = 0.0 if sigma is None else sigma / step
        if sigma is not None and not (np.isfinite(levels_sigma) and levels_sigma > 0):
            raise ValueError(f"sigma divided by the grid step of this image ({step!r}) is not a "
                             "positive finite number")
        chosen_sigma, lam_value, method = _larch.choose_lambda(
            choice_kind, choice_pixels, columns, levels_sigma, solver_threads)
        choice = (chosen_sigma * step, lam_value / step, method)
        if verbose:
            # The tool's line: floats have no grey levels, their sigma is bare.
            units = " grey levels" if kind != "f" else ""
            sys.stdout.write(f"noise sigma {choice[0]:.6g}{units} "
                             f"({'given' if sigma is not None else 'estimated'}), "
                             f"Lambda {choice[1]:.6g} ({method})\n")
            sys.stdout.flush()

    if lam_map is not None:
        lam_map = np.array(lam_map, dtype=np.float64, order="F")
    levels, raw_stats = _solve(solver_kind, pixels, 0.0 if lam_value is None else lam_value,
                               lam_map, columns, solver_threads, verbose, data)

    if solver_kind == "bool":
        out = levels.view(np.bool_)
    elif kind in "iu" and array.dtype not in (np.uint8, np.uint16):
        out = _unshifted(levels, origin, array.dtype)
    elif kind == "f":
        out = np.clip(origin + levels * step, origin, float(array.max())).astype(array.dtype)
    else:
        out = levels
    out = out.reshape(shape, order="F")
    out = np.asfortranarray(out) if keep_fortran else np.ascontiguousarray(out)

    if not return_stats:
        return out
    auto_fields = {} if choice is None else dict(sigma=choice[0], chosen_lam=choice[1],
                                                 lam_method=choice[2])
    stats = Stats(lam=lam_value, grid_step=step, grid_origin=origin, **auto_fields,
                  **{f.name: raw_stats[f.name] for f in dataclasses.fields(Stats)
                     if f.name in raw_stats})
    return out, stats

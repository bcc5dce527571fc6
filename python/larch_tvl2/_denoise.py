"""The call: the public functions, which check their arguments, put the image
on the core's levels, run the core and bring the result back."""
import dataclasses
import numbers
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, List, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike

from . import _larch
from ._checks import (arc_weights_to_core, check_arc_weights, check_channel_axis,
                      check_feature_size, check_image, check_lam, check_neighborhood, check_sigma,
                      check_spacing, check_threads, core_axes,
                      is_auto, preset_offsets, to_core, warn_if_channels, warn_on_units)
from ._levels import GRID_LEVELS, choice_pixels, from_levels, to_levels

Lam = Union[str, float, ArrayLike, None]
NeighborhoodArg = Union[int, Tuple[ArrayLike, ArrayLike], None]
ProgressArg = Union[bool, Callable[[str, float], object], None]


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
    lam: Optional[float]
    grid_step: float
    grid_origin: float
    sigma: Optional[float] = None
    chosen_lam: Optional[float] = None
    lam_method: Optional[str] = None



StatsResult = Union[Stats, List[Stats]]


def neighborhood(connectivity: int) -> Tuple[np.ndarray, np.ndarray]:
    """A neighbourhood preset as offsets and weights along the array's axes.

    Parameters
    ----------
    connectivity : {4, 8, 6, 26}
        4 or 8 neighbours of a 2-D image, 6 or 26 of a 3-D one.

    Returns
    -------
    offsets : ndarray of int, shape (k, 2) or (k, 3)
        One row per arc: the step along axis 0, axis 1 (and axis 2): (row,
        column) in 2-D, (plane, row, column) in 3-D.
    weights : ndarray of float, shape (k,)
        1 along an axis, 1/sqrt(2) across a face diagonal, 1/sqrt(3) across
        a cube diagonal.

    Examples
    --------
    >>> offsets, weights = larch_tvl2.neighborhood(4)
    >>> offsets.tolist()
    [[1, 0], [-1, 0], [0, 1], [0, -1]]
    """
    return preset_offsets(connectivity)


class _ProgressBar:
    """progress=True: one line on sys.stderr, redrawn at each step of the job
    and ended with a line break when it is done."""

    width = 30

    def __call__(self, stage, done):
        filled = int(done * self.width)
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (self.width - filled)}] "
                         f"{int(done * 100):3d}% {stage:<8}")
        if done >= 1:
            sys.stderr.write("\n")
        sys.stderr.flush()


def _progress_callable(progress):
    """progress as the core's calls take it: None, or a callable(stage, done)."""
    if progress is None or progress is False:
        return None
    if progress is True:
        return _ProgressBar()
    if not callable(progress):
        raise TypeError(f"progress must be None, True, False or a callable(stage, done), "
                        f"not {progress!r}")
    return progress


class _ChannelProgress:
    """The progress of channels solved side by side as one job: each channel's
    fraction, and their mean handed to report, one call at a time (under a
    lock), each call with a greater fraction than the last. Once report has
    raised, it is not called again: the call is being stopped."""

    def __init__(self, report, count):
        self._report = report
        self._done = [0.0] * count
        self._last = 0.0
        self._raised = False
        self._lock = threading.Lock()

    def channel(self, c):
        def step(stage, done):
            with self._lock:
                self._done[c] = done
                mean = sum(self._done) / len(self._done)
                if self._raised or mean <= self._last:
                    return
                self._last = mean
                try:
                    self._report(stage, 1.0 if mean >= 1 else mean)
                except BaseException:
                    self._raised = True
                    raise
        return step


def _solve(levels, lam, lam_map, columns, threads, verbose, stop=None, data="l2",
           arc_weights=None, spacing=(1.0, 1.0, 1.0), progress=None, chosen=False,
           estimated=False):
    """Runs the core on the levels' private copy; returns (levels, stats dict).

    With verbose, the plug-ins' console text goes to sys.stdout as the core
    writes it: the banner and neighbourhood line before the solve, the report
    after it. progress, when given, hears of each depth as the fraction of a
    job whose Lambda was chosen first (chosen; estimated: from an estimated
    deviation)."""
    def write(text):
        sys.stdout.write(text)
        sys.stdout.flush()
    return _larch.solve(levels.kind, levels.pixels, lam, lam_map, columns, threads,
                        write if verbose else None, stop, data, arc_weights, spacing,
                        progress=progress, chosen=chosen, estimated=estimated)


def _channel_threads(threads, shape, count):
    """(parallel channels, solver threads of each) for count channels of
    this shape: the threads the whole image would get, shared."""
    return _larch.share_threads(threads or 0, int(np.prod(shape, dtype=np.int64)), count)


def _per_channel(function, array, axis, lam, threads, verbose, return_stats, progress=None,
                 **options):
    """function on each channel of array along axis, side by side; the
    results stacked back along axis. progress hears of the channels' mean."""
    channels = np.moveaxis(array, axis, -1)
    count = channels.shape[-1]
    if count == 0:
        raise ValueError(f"channel_axis {axis} has no channels (extent 0)")
    report = _progress_callable(progress)
    shared = _ChannelProgress(report, count) if report else None
    lams = [lam] * count
    if not (lam is None or isinstance(lam, (str, bytes, numbers.Number))) and \
            np.shape(lam) == array.shape:
        lams = list(np.moveaxis(np.asarray(lam), axis, 0))
    workers, each = _channel_threads(check_threads(threads), channels.shape[:-1], count)
    if verbose:
        workers = 1  # the console texts one after the other

    # The channels' calls on the pool's threads see no signal: an interrupt
    # of this thread's wait stops them through the event.
    stop = threading.Event()

    def one(c):
        return function(channels[..., c], lams[c], threads=each, verbose=verbose,
                        return_stats=True, stop=stop.is_set,
                        progress=shared.channel(c) if shared else None, **options)
    if workers == 1:
        results = [one(c) for c in range(count)]
    else:
        with ThreadPoolExecutor(workers) as pool:
            futures = [pool.submit(one, c) for c in range(count)]
            try:
                results = [future.result() for future in futures]
            except BaseException:
                stop.set()
                raise
    out = np.moveaxis(np.stack([r[0] for r in results], axis=-1), -1, axis)
    return (out, [r[1] for r in results]) if return_stats else out


def denoise(image: ArrayLike, lam: Lam = "auto", neighborhood: NeighborhoodArg = None, *,
            data: str = "l2", arc_weights: Optional[ArrayLike] = None,
            sigma: Optional[float] = None, spacing: Optional[Sequence[float]] = None,
            feature_size: Optional[float] = None, channel_axis: Optional[int] = None,
            threads: Optional[int] = None, verbose: bool = False,
            return_stats: bool = False, progress: ProgressArg = None
            ) -> Union[np.ndarray, Tuple[np.ndarray, StatsResult]]:
    """Exact total-variation (TV_L2 or TV_L1) denoising of a 2-D or 3-D image.

    Returns the pointwise-smallest image ``u`` with values between
    ``image.min()`` and ``image.max()`` that minimises

        sum over arcs p->q of weight[p->q] * max(u[p] - u[q], 0)
        + sum over pixels p of lam[p] * (u[p] - image[p])**2

    or, with ``data="l1"``, ``lam[p] * |u[p] - image[p]|`` in the second sum

    where every offset ``d`` of the neighbourhood gives an arc from each
    pixel ``p`` to ``p + d`` inside the image, of the offset's weight or, with
    ``arc_weights``, its own. With the presets (every offset listed with its
    negation, at equal weights) each pair of neighbours adds
    ``weight * |u[p] - u[q]|``. The result equals what the Larch plug-ins
    return for the same image, Lambda and neighbourhood.

    Parameters
    ----------
    image : ndarray, 2-D or 3-D (one more axis with ``channel_axis``)
        A 2-D image is (row, column); a 3-D one (plane, row, column), as
        scikit-image and ``tifffile.imread`` have it: the planes are the
        pages of a multi-page TIFF file, as the tool reads them. Rows and
        columns have at least 2 pixels each. Any memory order and strides.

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
        neighbours). In the image's own units, per unit of intensity: on a
        float image's grid the solver's Lambda is ``lam * s``, so scaling an
        image by ``a`` and ``lam`` by ``1 / a`` scales the result by ``a``.
        For example ``lam=0.05`` on a ``uint8`` photograph and ``lam=12.75``
        on the same photograph as floats in [0, 1] (divided by 255) give the
        same result, up to the grid; a ``lam`` below 1 on a float image in
        [0, 1] gets a :class:`UnitsWarning`.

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
    arc_weights : ndarray, optional
        A weight for every arc, in place of its offset's: shape ``(k,
        *image.shape)`` in the image's own axis order (without the channel
        axis), ``k`` the number of the neighbourhood's offsets in their
        order (:func:`larch_tvl2.neighborhood` lists a preset's), so that
        ``arc_weights[j][p]`` weighs the arc from pixel ``p`` to ``p +
        offsets[j]``; entries whose arc would leave the image are unused.
        Finite, >= 0 and at most 1e300; 0 removes the arc. The two arcs
        between a pair of pixels may differ. With ``channel_axis`` every
        channel takes the same weights, as from one guide image. The
        automatic Lambda is fitted to the offsets' own weights, so
        ``arc_weights`` needs ``lam`` (a number or a map). Edge-aware
        denoising takes weights from a guide (another channel, a
        segmentation): low across the guide's edges, so that they are kept.
        The solve takes a private float64 copy (8 bytes per entry).
    sigma : float, optional
        Only with ``lam="auto"``: the deviation of the image's noise, in
        the image's own units (grey levels for integer images, as the tool's
        ``--sigma``; intensity units for floats: 20 grey levels of an 8-bit
        image are ``sigma=20/255`` on it divided by 255), used instead of the
        estimate. Finite and > 0. A sigma below 1 on an integer image, or
        above 1 on a float image in [0, 1], gets a :class:`UnitsWarning`.
    spacing : sequence of float, optional
        The voxel spacing, scikit-image's name: one step per axis of the
        image (the channel axis left out), in its axis order ((row, column),
        or (plane, row, column)),
        in any one unit, each finite and > 0; None is 1 along every axis.
        The energy is then the one of the scene sampled at that spacing,
        per unit of volume: a column of offset ``d`` in steps (physical
        displacement ``d * spacing``) weighs ``weight * |d| / |d * spacing|``,
        so an axis of spacing ``h`` gets ``1 / h`` and every diagonal of the
        presets ``1 / |d * spacing|``, the derivative along its direction as
        at spacing 1. ``lam`` keeps its meaning; ``lam="auto"`` solves its
        candidates at the spacing, and its rule scales with the weights.
        A spacing of all ones gives the result without it, bit for bit.
    feature_size : float, optional
        Only with ``data="l1"`` and no ``lam`` (nor ``sigma``): the radius in
        pixels below which a flat bright or dark disc (a ball in a volume)
        is removed, which sets ``lam = d * s / feature_size``: ``d`` the
        dimension, ``s`` the neighbourhood's edge scale, so ``8 / (pi r)``
        with 4 neighbours, ``16 / (pi r)`` with 8, ``4.5 / r`` with 6 and
        ``19.5 / r`` with 26. A disc of area A and boundary B (in the
        neighbourhood's TV) costs ``lam * A`` to remove and B to keep; for a
        disc of radius r, B / A is that Lambda. A disc of radius
        ``feature_size - 1`` goes, one of ``feature_size + 1`` stays.
    neighborhood : {None, 4, 8, 6, 26} or (offsets, weights), optional
        None takes 4 for a 2-D image and 6 for a 3-D one; 4 and 8 (2-D), 6
        and 26 (3-D) are the presets of :func:`larch_tvl2.neighborhood`. Or an
        explicit description: ``offsets`` of shape (k, image.ndim), whole
        numbers along the array's axes (a row ``(1, 0)`` links each pixel of
        a 2-D image to the next row, ``(1, 0, 0)`` each voxel of a volume to
        the next plane), at most 32 of them, every offset with its negation among
        them; ``weights`` one number or k numbers, finite and >= 0.
    channel_axis : int, optional
        As in scikit-image: None (the default) for an image without channels;
        else the axis that holds channels, each denoised on its own with a
        Lambda of its own (chosen per channel with ``"auto"``; a ``lam`` map
        has the image's shape, channels included), side by side on the
        threads. A 3-D image whose last extent is 3 or 4, given without
        ``channel_axis``, gets a :class:`ChannelAxisWarning`: it is solved as a
        volume, its channels smoothed into each other.
    threads : int, optional
        Solver threads, as the tool's ``--threads``. None or 0 takes the
        environment variable LARCH_THREADS when set, else the cores this
        process may use, fewer for small images. With ``channel_axis`` the
        channels share them. The result never depends on it.
    verbose : bool, optional
        Print the plug-ins' banner, neighbourhood line and timing and
        statistics report to ``sys.stdout``, after the line of the noise
        deviation and Lambda chosen with ``lam="auto"``.
    return_stats : bool, optional
        Also return the run's :class:`Stats`.
    progress : callable, bool or None, optional
        Progress of the whole call, the automatic Lambda included. A callable
        is called as ``progress(stage, done)``: ``stage`` is ``"noise"``
        (the noise estimate is done), ``"sure"`` (one of the risk estimate's
        three candidates is solved) or ``"solve"`` (a depth of the solve's
        threshold tree is done), ``done`` the fraction of the call's work
        done, in (0, 1], greater at each call, 1 at the last. It is called
        between the solver's steps, never inside them, on the calling thread
        (with ``channel_axis`` and several channels solved side by side, on
        the channels' threads, one call at a time, ``done`` their mean). It
        does not change the result. An exception it raises stops the solve,
        which releases its arrays, and is raised by this call. ``True``
        draws a progress bar on ``sys.stderr``; None or False: nothing.

    Returns
    -------
    out : ndarray
        The minimiser, of the image's shape and dtype; in Fortran order when
        the image is Fortran-ordered (and not C-ordered), else in C order.
    stats : Stats or list of Stats
        Only with ``return_stats=True``; with ``channel_axis`` one per channel.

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
    >>> import numpy as np, larch_tvl2
    >>> noisy = np.clip(np.random.default_rng(0).normal(128, 30, (64, 64)), 0, 255).astype(np.uint8)
    >>> out = larch_tvl2.denoise(noisy, 0.05)
    >>> out.dtype, out.shape
    (dtype('uint8'), (64, 64))
    >>> out, stats = larch_tvl2.denoise(noisy, "auto", return_stats=True)
    >>> 25 < stats.sigma < 35
    True
    """
    array = np.asarray(image)
    axis = check_channel_axis(channel_axis, array.ndim)
    if axis is not None:
        return _per_channel(lambda f, l, **o: _denoise(f, l, neighborhood, sigma=sigma, data=data,
                                                       arc_weights=arc_weights, spacing=spacing,
                                                       feature_size=feature_size, **o),
                            array, axis, lam, threads, verbose, return_stats, progress)
    warn_if_channels(array.shape, "denoise", stacklevel=3)
    return _denoise(array, lam, neighborhood, sigma=sigma, threads=threads, verbose=verbose,
                    return_stats=return_stats, data=data, arc_weights=arc_weights,
                    spacing=spacing, feature_size=feature_size, progress=progress)


def _denoise(image, lam, neighborhood, *, sigma, threads, verbose, return_stats, stop=None,
             data="l2", arc_weights=None, spacing=None, feature_size=None, progress=None):
    report = _progress_callable(progress)
    array = check_image(image)
    automatic = is_auto(lam)
    if not isinstance(data, str) or data not in ("l2", "l1"):
        raise ValueError(f"data must be 'l2' or 'l1', not {data!r}")
    feature_size = check_feature_size(feature_size, data, automatic, sigma)
    if data == "l1" and automatic and feature_size is None:
        raise ValueError("data='l1' needs lam (a number or a map) or feature_size: the automatic "
                         "Lambda is fitted to the square data term")
    if arc_weights is not None and feature_size is not None:
        raise ValueError("arc_weights needs lam (a number or a map): feature_size is derived from "
                         "the neighborhood's own weights")
    if arc_weights is not None and automatic:
        raise ValueError("arc_weights needs lam (a number or a map): the automatic Lambda is "
                         "fitted to the neighborhood's own weights")
    if feature_size is not None:
        automatic = False
    steps = check_spacing(spacing, array.ndim)
    sigma = check_sigma(sigma, automatic)
    lam_value, lam_map = (1.0, None) if automatic or feature_size is not None else \
        check_lam(lam, array.shape)
    warn_on_units(array, sigma, lam_value if lam_map is None else None)
    columns = check_neighborhood(neighborhood, array.ndim)
    weights = None if arc_weights is None else check_arc_weights(arc_weights, array.shape,
                                                                 len(columns))
    solver_threads = check_threads(threads)

    shape = array.shape
    # A volume of one plane is a 2-D image to the core; arcs across planes
    # would lead outside it anyway, once the columns passed as they are.
    if array.ndim == 3 and shape[0] == 1:
        _larch.check_columns(tuple(shape[a] for a in core_axes(3)), columns)
        array = array.reshape(shape[1:])
        if lam_map is not None:
            # A map of another shape keeps a shape of its own, to be refused.
            lam_map = lam_map.reshape(shape[1:] if lam_map.shape == shape
                                      else (1,) + lam_map.shape)
        if weights is not None:
            weights = weights[[k for k, c in enumerate(columns) if c[3] == 0], 0]
        columns = [c for c in columns if c[3] == 0]
        steps = steps[:2] + (1.0,)
    if feature_size is not None:
        lam_value = _larch.feature_lambda(array.shape if array.ndim == 2 else
                                          tuple(array.shape[a] for a in core_axes(3)),
                                          columns, steps, feature_size)
    if lam_map is not None and lam_map.ndim == 3:
        lam_map = to_core(lam_map)
    keep_fortran = (isinstance(image, np.ndarray) and image.flags.f_contiguous
                    and not image.flags.c_contiguous)

    levels = to_levels(array, solver_threads)
    step = levels.step
    # On the grid both data terms scale with the step, so an L1 Lambda is
    # the solver's as it stands.
    if array.dtype.kind == "f" and not automatic and data == "l2":
        if lam_value is not None:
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
        choice_kind, pixels = choice_pixels(levels)
        levels_sigma = 0.0 if sigma is None else sigma / step
        if sigma is not None and not (np.isfinite(levels_sigma) and levels_sigma > 0):
            raise ValueError(f"sigma divided by the grid step of this image ({step!r}) is not a "
                             "positive finite number")
        chosen_sigma, lam_value, method = _larch.choose_lambda(
            choice_kind, pixels, columns, levels_sigma, solver_threads, stop, steps,
            progress=report)
        choice = (chosen_sigma * step, lam_value / step, method)
        if verbose:
            # The tool's line: floats have no grey levels, their sigma is bare.
            units = " grey levels" if array.dtype.kind != "f" else ""
            sys.stdout.write(f"noise sigma {choice[0]:.6g}{units} "
                             f"({'given' if sigma is not None else 'estimated'}), "
                             f"Lambda {choice[1]:.6g} ({method})\n")
            sys.stdout.flush()

    if lam_map is not None:
        lam_map = np.array(lam_map, dtype=np.float64, order="F")
    if weights is not None:
        weights = arc_weights_to_core(weights)
    out, raw_stats = _solve(levels, 0.0 if lam_value is None else lam_value, lam_map, columns,
                            solver_threads, verbose, stop, data, weights, steps, report, automatic,
                            automatic and sigma is None)
    if keep_fortran:
        out = np.asfortranarray(from_levels(out, levels, array.shape).reshape(shape))
    else:
        out = from_levels(out, levels, array.shape, solver_threads).reshape(shape)

    if not return_stats:
        return out
    auto_fields = {} if choice is None else dict(sigma=choice[0], chosen_lam=choice[1],
                                                 lam_method=choice[2])
    stats = Stats(lam=lam_value, grid_step=step, grid_origin=levels.origin, **auto_fields,
                  **{f.name: raw_stats[f.name] for f in dataclasses.fields(Stats)
                     if f.name in raw_stats})
    return out, stats


def _estimate_one(image):
    array = check_image(image)
    if array.ndim == 3 and array.shape[0] == 1:
        array = array.reshape(array.shape[1:])
    levels = to_levels(array)
    kind, pixels = choice_pixels(levels)
    return _larch.estimate_noise(kind, pixels) * levels.step


def estimate_sigma(image: ArrayLike, channel_axis: Optional[int] = None
                   ) -> Union[float, List[float]]:
    """The deviation of an image's white noise, as ``lam="auto"`` estimates it.

    scikit-image's ``estimate_sigma`` under its name and meaning, with the
    core's estimate (the combination of 7 x 7 patches the scene leaves least
    in) in place of the wavelet one: what :func:`denoise` takes as ``sigma``.

    Parameters
    ----------
    image : ndarray, 2-D or 3-D (one more axis with ``channel_axis``)
        Any dtype :func:`denoise` takes, in its axis order.
    channel_axis : int, optional
        The axis of channels, each estimated on its own; None for none.

    Returns
    -------
    float or list of float
        In the image's own units (grey levels for integer images); one per
        channel with ``channel_axis``.
    """
    array = np.asarray(image)
    axis = check_channel_axis(channel_axis, array.ndim)
    if axis is None:
        warn_if_channels(array.shape, "estimate_sigma", stacklevel=3)
        return float(_estimate_one(array))
    channels = np.moveaxis(array, axis, -1)
    return [float(_estimate_one(channels[..., c])) for c in range(channels.shape[-1])]


__all__: Sequence[str] = ["GRID_LEVELS", "Stats", "denoise", "estimate_sigma", "neighborhood"]

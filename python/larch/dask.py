"""Many independent images denoised through Dask, one task per image.

Works with any Dask scheduler: a ``distributed.Client`` connected to a
cluster (``Client("tcp://scheduler:8786")``), a ``LocalCluster``, or Dask's
local schedulers when no client is given and none is active.
"""
import numbers

import numpy as np

from ._denoise import denoise


def _one(image, lam, neighborhood, threads):
    return denoise(image, lam, neighborhood, threads=threads)


def _per_image(lam, count, shapes):
    """lam for each image: one number or map for all, or one entry per image."""
    if lam is None or isinstance(lam, str) or isinstance(lam, numbers.Number) or (
            isinstance(lam, np.ndarray) and lam.ndim == 0):
        return [lam] * count
    if isinstance(lam, np.ndarray) and len(shapes) and lam.shape == (count, *shapes[0]):
        return list(lam)
    if isinstance(lam, (list, tuple)):
        if len(lam) != count:
            raise ValueError(f"lam must be one value or one per image ({count}), not {len(lam)}")
        return list(lam)
    if isinstance(lam, np.ndarray) and all(s == lam.shape for s in shapes):
        return [lam] * count
    raise ValueError("lam must be a number, one map for every image, or one entry per image")


def denoise_stack(images, lam, neighborhood=None, *, client=None, threads=1):
    """Denoise independent images, each as one Dask task.

    Parameters
    ----------
    images : ndarray or sequence of ndarray
        A stack whose axis 0 runs over the images (each 2-D or 3-D), or a
        list of images of any shapes and dtypes that :func:`larch.denoise`
        takes.
    lam : "auto", float, ndarray or sequence
        One Lambda (number or map) for every image, a stack of maps of the
        stack's shape, or a list with one entry per image; ``"auto"`` (or
        None) chooses each image's own Lambda as :func:`larch.denoise` does.
    neighborhood : optional
        As in :func:`larch.denoise`, the same for every image.
    client : distributed.Client, optional
        Where the tasks run. None uses the active client if there is one,
        else Dask's default local scheduler.
    threads : int or None, optional
        Solver threads of each task; 1 by default, since a worker already
        runs one task per thread of its own.

    Returns
    -------
    ndarray or list of ndarray
        The results in the order of the images, a stack for a stack input:
        the same, element for element, as calling :func:`larch.denoise` on
        each image in a loop.

    Examples
    --------
    >>> from distributed import Client
    >>> client = Client("tcp://scheduler.example:8786")
    >>> clean = larch.dask.denoise_stack(noisy_stack, 0.05, client=client)
    """
    import dask

    stack = isinstance(images, np.ndarray)
    items = list(images)
    shapes = [np.shape(item) for item in items]
    lams = _per_image(lam, len(items), shapes)
    if client is not None:
        futures = [client.submit(_one, item, l, neighborhood, threads, pure=False)
                   for item, l in zip(items, lams)]
        results = client.gather(futures)
    else:
        tasks = [dask.delayed(_one, pure=False)(item, l, neighborhood, threads)
                 for item, l in zip(items, lams)]
        results = list(dask.compute(*tasks))
    if stack:
        return np.stack(results) if results else np.empty_like(images)
    return results

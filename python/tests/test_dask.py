"""larch.dask.denoise_stack on a LocalCluster of two worker processes."""
import warnings

import numpy as np
import pytest

import larch_tvl2 as larch
import larch_tvl2.dask

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=40)
    with distributed.Client(cluster) as connection:
        yield connection
    cluster.close()


def noisy_stack(count, shape, seed):
    rng = np.random.default_rng(seed)
    return np.clip(rng.normal(128, 35, (count, *shape)), 0, 255).astype(np.uint8)


def test_stack_on_two_worker_processes_equals_the_serial_loop(client):
    stack = noisy_stack(8, (120, 90), 1)
    serial = np.stack([larch.denoise(image, 0.04, 8) for image in stack])
    workers = client.scheduler_info()["workers"]
    assert len(workers) == 2
    with distributed.get_task_stream(client) as stream:
        out = larch.dask.denoise_stack(stack, 0.04, 8, client=client)
    assert out.dtype == np.uint8 and out.shape == stack.shape
    np.testing.assert_array_equal(out, serial)
    # One task per image, run by the cluster's worker processes.
    tasks = [t for t in stream.data if "_one" in t["key"]]
    assert len(tasks) == 8
    assert {t["worker"] for t in tasks} <= set(workers)


def test_list_of_mixed_images_with_one_lam_each(client):
    rng = np.random.default_rng(2)
    images = [noisy_stack(1, (40, 30), 3)[0],
              (rng.random((12, 10, 5)) > 0.5),
              rng.normal(0, 1, (33, 21)).astype(np.float32)]
    # "auto" in a list: each image's own choice, made on the worker.
    lams = [np.full((40, 30), 0.05), 0.7, "auto"]
    serial = [larch.denoise(image, lam) for image, lam in zip(images, lams)]
    out = larch.dask.denoise_stack(images, lams, client=client)
    assert isinstance(out, list) and len(out) == 3
    for got, want in zip(out, serial):
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)


def test_without_a_client_the_local_scheduler_runs_it():
    stack = noisy_stack(3, (30, 20), 4)
    maps = np.random.default_rng(5).uniform(0, 0.1, stack.shape)
    out = larch.dask.denoise_stack(stack, maps)
    np.testing.assert_array_equal(out, np.stack([larch.denoise(f, m) for f, m in zip(stack, maps)]))


def test_auto_lam_for_every_image():
    # Images of different noise get different Lambdas, each the serial one.
    stack = np.stack([noisy_stack(1, (40, 36), 6)[0] // d for d in (1, 4)])
    out = larch.dask.denoise_stack(stack, "auto", 8)
    np.testing.assert_array_equal(out, np.stack([larch.denoise(f, "auto", 8) for f in stack]))
    chosen = [larch.denoise(f, "auto", 8, return_stats=True)[1].chosen_lam for f in stack]
    assert chosen[1] > 2 * chosen[0]


def test_lam_count_must_match():
    with pytest.raises(ValueError, match=r"lam must be one value or one per image \(2\), not 3"):
        larch.dask.denoise_stack(noisy_stack(2, (5, 5), 0), [0.1, 0.2, 0.3])


def test_default_lam_is_auto():
    stack = noisy_stack(2, (30, 28), 7)
    np.testing.assert_array_equal(larch.dask.denoise_stack(stack),
                                  larch.dask.denoise_stack(stack, "auto"))


def test_a_dask_stack_comes_back_lazy(client):
    da = pytest.importorskip("dask.array")
    stack = noisy_stack(6, (50, 44), 8)
    # Chunks that cut images apart are joined into whole images first.
    lazy = larch.dask.denoise_stack(da.from_array(stack, chunks=(4, 25, 44)), 0.05)
    assert isinstance(lazy, da.Array)
    assert lazy.shape == stack.shape and lazy.dtype == stack.dtype
    assert all(len(c) == 1 for c in lazy.chunks[1:])
    with distributed.get_task_stream(client) as stream:
        out = lazy.compute()
    assert stream.data  # computed on the cluster, not before
    np.testing.assert_array_equal(out, np.stack([larch.denoise(f, 0.05) for f in stack]))
    maps = np.random.default_rng(9).uniform(0.01, 0.2, stack.shape)
    out = larch.dask.denoise_stack(da.from_array(stack, chunks=2), da.from_array(maps, chunks=3))
    np.testing.assert_array_equal(out.compute(),
                                  np.stack([larch.denoise(f, m) for f, m in zip(stack, maps)]))
    with pytest.raises(ValueError, match="stack of maps of its shape"):
        larch.dask.denoise_stack(da.from_array(stack), np.ones((50, 44)))


def test_a_stack_larger_than_the_workers_memory_streams_from_zarr_to_zarr(tmp_path):
    zarr = pytest.importorskip("zarr")
    da = pytest.importorskip("dask.array")
    limit = 200 * 2**20
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       memory_limit=limit, dashboard_address=None,
                                       silence_logs=40)
    with cluster, distributed.Client(cluster) as connection:
        count, shape = 105, (512, 512)  # 210 MiB of float64 in, as much out
        source = zarr.open(str(tmp_path / "in.zarr"), mode="w", shape=(count, *shape),
                           chunks=(1, *shape), dtype=np.float64)
        rng = np.random.default_rng(10)
        ramp = np.add.outer(np.arange(shape[0]), np.arange(shape[1])) / 1024.0
        for k in range(count):
            source[k] = ramp + rng.normal(0, 0.05, shape)
        assert source.nbytes > limit
        # A worker past its limit is killed and started again, at a new
        # address: the same workers at the end ran the whole stack.
        before = set(connection.scheduler_info()["workers"])
        lazy = larch.dask.denoise_stack(da.from_zarr(source), 20.0, threads=2)
        lazy.to_zarr(str(tmp_path / "out.zarr"))
        assert set(connection.scheduler_info()["workers"]) == before
    out = zarr.open(str(tmp_path / "out.zarr"), mode="r")
    assert out.shape == source.shape and out.dtype == source.dtype
    for k in (0, 52, count - 1):
        np.testing.assert_array_equal(out[k], larch.denoise(source[k], 20.0))


@pytest.mark.parametrize("options", [
    {"data": "l1", "neighborhood": 8},
    {"spacing": (2.0, 1.0), "sigma": 20},
    {"feature_size": 4, "data": "l1"},
    {"channel_axis": -1},
], ids=["l1", "spacing_sigma", "feature_size", "channels"])
def test_denoise_options_reach_every_image(options):
    da = pytest.importorskip("dask.array")
    options = dict(options)
    neighborhood = options.pop("neighborhood", None)
    lam = None if "feature_size" in options else "auto" if "sigma" in options else 0.2
    shape = (36, 30, 3) if "channel_axis" in options else (36, 30)
    stack = noisy_stack(3, shape, 10)
    serial = np.stack([larch.denoise(f, lam, neighborhood, **options) for f in stack])
    # The option changes the answer, so passing it on is what is tested (without
    # the channel axis, a colour image is a volume of three planes, with a warning).
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        plain = np.stack([larch.denoise(f, 0.2 if lam is None else lam, neighborhood)
                          for f in stack])
    assert not np.array_equal(serial, plain)
    np.testing.assert_array_equal(
        larch.dask.denoise_stack(stack, lam, neighborhood, **options), serial)
    lazy = larch.dask.denoise_stack(da.from_array(stack, chunks=2), lam, neighborhood, **options)
    np.testing.assert_array_equal(lazy.compute(), serial)


def test_a_dask_stack_of_colour_images_needs_the_channel_axis_to_have_five_axes():
    da = pytest.importorskip("dask.array")
    stack = da.from_array(noisy_stack(2, (8, 6, 5, 3), 11))
    with pytest.raises(ValueError, match="must have 3 or 4 axes"):
        larch.dask.denoise_stack(stack, 0.1)
    out = larch.dask.denoise_stack(stack, 0.1, channel_axis=-1).compute()
    np.testing.assert_array_equal(
        out, np.stack([larch.denoise(f, 0.1, channel_axis=-1) for f in stack.compute()]))

"""progress= on denoise and denoise_tv: the steps of the whole call (the
automatic Lambda's noise estimate and candidates, then the solve's depths)
with fractions that grow to 1, the same result as without it, and an
exception of the callable that stops the call and comes out of it."""
import numpy as np
import pytest

import larch_tvl2

ORDER = {"noise": 0, "sure": 1, "solve": 2}


def noisy(shape, seed=0, dtype=np.uint8):
    rng = np.random.default_rng(seed)
    scene = np.zeros(shape)
    scene[..., shape[-1] // 3:] = 150
    return np.clip(scene + 60 + rng.normal(0, 20, shape), 0, 255).astype(dtype)


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, stage, done):
        self.calls.append((stage, done))


# (name, function, image, arguments, the stages that must be heard)
CASES = [
    ("auto", larch_tvl2.denoise, noisy((70, 90)), {}, {"noise", "sure", "solve"}),
    ("given_sigma", larch_tvl2.denoise, noisy((70, 90)), {"sigma": 20.0}, {"sure", "solve"}),
    ("given_lam", larch_tvl2.denoise, noisy((70, 90)), {"lam": 0.05}, {"solve"}),
    ("float_auto", larch_tvl2.denoise, noisy((60, 64)).astype(np.float32) / 255, {},
     {"noise", "sure", "solve"}),
    ("volume", larch_tvl2.denoise, noisy((4, 30, 32)), {"lam": 0.05}, {"solve"}),
    ("channels_auto", larch_tvl2.denoise, noisy((50, 60, 3)), {"channel_axis": -1, "threads": 3},
     {"noise", "sure", "solve"}),
    ("tv_weight", larch_tvl2.denoise_tv, noisy((70, 90)), {"weight": 0.1}, {"solve"}),
    ("tv_auto", larch_tvl2.denoise_tv, noisy((70, 90)), {"weight": None},
     {"noise", "sure", "solve"}),
]


@pytest.mark.parametrize("name,function,image,arguments,stages", CASES,
                         ids=[c[0] for c in CASES])
def test_fractions_grow_to_one_and_the_result_is_unchanged(name, function, image, arguments,
                                                           stages):
    heard = Recorder()
    with_progress = function(image, progress=heard, **arguments)
    without = function(image, **arguments)
    np.testing.assert_array_equal(with_progress, without)

    assert heard.calls, "no progress"
    fractions = [done for _, done in heard.calls]
    assert all(0 < f <= 1 for f in fractions), fractions
    assert all(a < b for a, b in zip(fractions, fractions[1:])), fractions
    assert fractions[-1] == 1.0
    assert {stage for stage, _ in heard.calls} == stages
    if "channel_axis" not in arguments:
        # One job: its stages in their order, the last call the solve's.
        ranks = [ORDER[stage] for stage, _ in heard.calls]
        assert ranks == sorted(ranks), heard.calls
        assert heard.calls[-1][0] == "solve"


def test_a_constant_image_ends_at_one_too():
    heard = Recorder()
    flat = np.full((20, 30), 77, np.uint8)
    np.testing.assert_array_equal(larch_tvl2.denoise(flat, progress=heard), flat)
    assert heard.calls[-1] == ("solve", 1.0), heard.calls


class Stop(Exception):
    pass


@pytest.mark.parametrize("arguments,after", [({"lam": 1e-4}, 1), ({}, 1), ({}, 3),
                                             ({"lam": 1e-4, "channel_axis": -1, "threads": 3}, 2)],
                         ids=["solve", "auto_at_noise", "auto_at_sure", "channels"])
def test_an_exception_of_the_callable_stops_the_call_and_is_raised(arguments, after):
    image = noisy((300, 300, 3) if "channel_axis" in arguments else (300, 300), seed=4,
                  dtype=np.uint16)
    calls = []

    def stop_after(stage, done):
        calls.append(done)
        if len(calls) == after:
            raise Stop(stage)

    with pytest.raises(Stop):
        larch_tvl2.denoise(image, progress=stop_after, **arguments)
    # Nothing is called after the raise: the job was stopped, not finished.
    assert len(calls) == after and calls[-1] < 1, calls
    # And the next call runs to its end as if nothing had happened.
    out = larch_tvl2.denoise(image, **arguments)
    assert out.shape == image.shape


def test_true_draws_a_bar_on_stderr(capsys):
    larch_tvl2.denoise(noisy((40, 50)), progress=True)
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.endswith("100% solve   \n"), repr(captured.err[-80:])
    assert "\r[" in captured.err and "noise" in captured.err


@pytest.mark.parametrize("progress", ["yes", 1, 0.5])
def test_anything_else_is_refused(progress):
    with pytest.raises(TypeError, match="progress must be"):
        larch_tvl2.denoise(noisy((20, 20)), 0.05, progress=progress)

"""MemoryError when the solver's arrays cannot be had: in a child process
whose address space is limited, so that this one is left alone."""
import subprocess
import sys
import textwrap


CHILD = textwrap.dedent("""
    import resource
    import numpy as np
    import larch_tvl2 as larch

    small = np.arange(64, dtype=np.uint8).reshape(8, 8)
    expected = larch.denoise(small, 0.1)
    # 3000 x 3000 pixels need about 1 GB of nodes and arcs; allow 300 MB more
    # than the process holds now.
    image = np.random.default_rng(0).integers(0, 256, (3000, 3000), dtype=np.uint8)
    with open("/proc/self/status") as status:
        size_kb = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    limit = size_kb * 1024 + 300 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    # The map road: 2000 x 2000 pixels, 32 MB of map, still far too many arcs.
    calls = {"scalar": (image, 0.1), "map": (image[:2000, :2000], np.full((2000, 2000), 0.1))}
    for road, (pixels, lam) in calls.items():
        try:
            larch.denoise(pixels, lam, 8, threads=1)
        except MemoryError as error:
            print("MemoryError", road, error)
        else:
            print("no error", road)
    # The process goes on: the same call as before gives the same answer.
    print("after", bool((larch.denoise(small, 0.1) == expected).all()))
""")


def test_memory_error_under_an_address_space_limit():
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 3, done.stdout
    for line, road in zip(lines, ("scalar", "map")):
        assert line.startswith(f"MemoryError {road} Cannot allocate "), line
        assert "bytes of memory" in line
    assert lines[2] == "after True"

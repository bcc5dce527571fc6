"""The README's figures that no benchmark table holds, one command each.

    build/python/venv/bin/python bench/figures.py FIGURE... [--tool build/tools/larch]
    build/python/venv/bin/python bench/figures.py all

Figures (README section in brackets):
  python-colour     astronaut, noise 20, with channel_axis=-1 and as a volume:
                    PSNR and time at all threads and one [Python]
  python-float      the README session's image as img_as_float: the automatic
                    Lambda per unit and per grey level, against the uint8
                    image's, and the PSNR [Python]
  python-tv         denoise_tv against denoise_tv_chambolle converged and at
                    its defaults, 256 x 256 of camera, noise 0.08 [Python]
  python-interrupt  SIGINT to KeyboardInterrupt during a solve and during the
                    automatic Lambda, at 1 and 4 threads [Python]
  octave-interrupt  SIGINT to the end of the call in Octave: the six plug-ins'
                    road (a 1200 x 1200 uint16 solve) and larch_denoise's
                    (that solve, three 800 x 800 planes side by side, and
                    larch_lambda on 2048 x 2048 on one thread) [Octave]
  python-dask       105 float64 images of 512 x 512 from zarr to zarr through
                    two workers of 200 MiB: time and a worker's peak [Python]
  tool-colour       astronaut, noise 20, through the tool: all threads, one
                    thread, and the three channels one after another [tool]
  tool-python       the tool against larch_tvl2.denoise on 1024 x 1024, one
                    thread, alternating runs [Python]
  tool-endless      endless and hostile inputs: time and peak memory of the
                    refusal [tool]
  volume-512        a 512 x 512 x 512 volume through the tool, 6-nbhd,
                    Lambda 0.5: time and peak memory (about 10 GB; refused
                    when less is available) [Benchmark]
Times are wall times, the median with the least and most of the runs;
memory is the maximum resident set of /usr/bin/time -v. The load average is
printed with each figure: the machine is shared.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import warnings

import numpy as np

from peak import time_v

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORES = len(os.sched_getaffinity(0))


def say(text):
    print(text, flush=True)


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def spread(times, unit="s"):
    scale = 1e3 if unit == "ms" else 1.0
    values = [t * scale for t in times]
    digits = 0 if unit == "ms" else 2
    return (f"{statistics.median(values):.{digits}f} {unit} "
            f"({min(values):.{digits}f} - {max(values):.{digits}f}, {len(values)} runs)")


def timed_runs(function, runs):
    times, result = [], None
    for _ in range(runs):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return times, result


def psnr(clean, image, data_range=None):
    from skimage.metrics import peak_signal_noise_ratio
    return peak_signal_noise_ratio(clean, image, data_range=data_range)


def noisy_astronaut():
    """scikit-image's astronaut with Gaussian noise of 20 grey levels (seed 0)."""
    from skimage import data
    clean = data.astronaut()
    rng = np.random.default_rng(0)
    noisy = np.clip(np.rint(clean + 20.0 * rng.standard_normal(clean.shape)), 0, 255)
    return clean, noisy.astype(np.uint8)


def session_image():
    """The README session's camera with noise 0.08 of the range."""
    from skimage import data, util
    clean = data.camera()
    rng = np.random.default_rng(0)
    noisy = util.img_as_ubyte(np.clip(util.img_as_float(clean)
                                      + rng.normal(0, 0.08, clean.shape), 0, 1))
    return clean, noisy


def python_colour(args):
    import larch_tvl2
    clean, noisy = noisy_astronaut()
    say(f"astronaut {'x'.join(map(str, noisy.shape))}, noise 20: PSNR {psnr(clean, noisy):.2f} dB")
    for threads in (args.threads, 1):
        times, u = timed_runs(lambda: larch_tvl2.denoise(noisy, channel_axis=-1,
                                                         threads=threads), args.runs)
        say(f"  channel_axis=-1, {threads} threads: {psnr(clean, u):.2f} dB, {spread(times)}")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", larch_tvl2.ChannelAxisWarning)
        times, u = timed_runs(lambda: larch_tvl2.denoise(noisy, threads=args.threads),
                              args.runs)
    say(f"  as a volume of {noisy.shape[0]} planes, {args.threads} threads: "
        f"{psnr(clean, u):.2f} dB, {spread(times)}")


def python_float(args):
    import larch_tvl2
    from skimage import util
    clean, noisy = session_image()
    u8, stats8 = larch_tvl2.denoise(noisy, "auto", 8, return_stats=True)
    f, statsf = larch_tvl2.denoise(util.img_as_float(noisy), "auto", 8, return_stats=True)
    say(f"session image, 8-nbhd, lam='auto': uint8 Lambda {stats8.chosen_lam:.4f} "
        f"({psnr(clean, u8):.2f} dB); img_as_float Lambda {statsf.chosen_lam:.1f} per unit, "
        f"{statsf.chosen_lam / 255:.4f} per grey level of 255 "
        f"({psnr(util.img_as_float(clean), f, data_range=1):.2f} dB)")


def python_tv(args):
    import larch_tvl2
    from skimage import data, util
    from skimage.restoration import denoise_tv_chambolle
    clean = data.camera()[128:384, 128:384]
    rng = np.random.default_rng(0)
    noisy = util.img_as_ubyte(np.clip(util.img_as_float(clean)
                                      + rng.normal(0, 0.08, clean.shape), 0, 1))
    reference = util.img_as_float(clean)
    say("camera[128:384, 128:384], noise 0.08: denoise_tv against denoise_tv_chambolle")
    for weight in (0.05, 0.1, 0.2):
        ours = larch_tvl2.denoise_tv(noisy, weight)
        converged = denoise_tv_chambolle(noisy, weight=weight, eps=1e-7, max_num_iter=3000)
        default = denoise_tv_chambolle(noisy, weight=weight)
        say(f"  weight {weight}: mean |difference| {np.abs(ours - converged).mean():.4f} to the "
            f"converged result, {np.abs(ours - default).mean():.4f} to the default one; PSNR "
            f"{psnr(reference, ours, 1):.2f} dB against {psnr(reference, converged, 1):.2f} "
            f"(converged) and {psnr(reference, default, 1):.2f} (default)")


INTERRUPTED = textwrap.dedent("""
    import sys, time
    import numpy as np
    import larch_tvl2
    call, threads = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(0)
    if call == "solve":
        image, lam = rng.integers(0, 65536, (2000, 2000)).astype(np.uint16), 1e-4
    else:
        image, lam = rng.integers(0, 256, (1000, 1000)).astype(np.uint8), "auto"
    print("ready", flush=True)
    try:
        larch_tvl2.denoise(image, lam, threads=threads)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
""")


def python_interrupt(args):
    rng = np.random.default_rng(1)
    delays, finished = [], 0
    cases = [(call, threads) for call in ("solve", "auto") for threads in (1, 4)]
    for run in range(args.signals):
        call, threads = cases[run % len(cases)]
        child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, call, str(threads)],
                                 stdout=subprocess.PIPE, text=True)
        try:
            if child.stdout.readline() != "ready\n":
                raise RuntimeError("the child did not start")
            time.sleep(rng.uniform(0.2, 1.5))
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            outcome = child.stdout.readline().split()
            child.wait(timeout=120)
        finally:
            child.kill()
            child.wait()
        if outcome and outcome[0] == "interrupted":
            delays.append(float(outcome[1]) - sent)
        else:
            finished += 1
    delays.sort()
    say(f"SIGINT 0.2 - 1.5 s into a 2000 x 2000 uint16 solve and a 1000 x 1000 automatic Lambda, "
        f"1 and 4 threads: {len(delays)} interrupted ({finished} ended first); signal to "
        f"KeyboardInterrupt median {statistics.median(delays):.3f} s, "
        f"90 % within {delays[int(0.9 * (len(delays) - 1))]:.3f} s, the slowest {delays[-1]:.3f} s")

OCTAVE_IMAGES = {
    "sixteen": "f = uint16(mod((1:1200)' * (1:1200) * 7919, 65536));",
    "planes": "f = uint16(mod((1:800)' * (1:800) * 7919, 65536)); f = cat(3, f, f', flipud(f));",
    "noisy": "randn('state', 1); [x, y] = meshgrid(1:2048); "
             "f = uint8(128 + 60 * sin(x / 40) + 20 * randn(2048));",
}
# road, image, call, LARCH_THREADS ("" leaves the default)
OCTAVE_CASES = [
    ("plug-in", "sixteen", "y = larch_u16(f, 1e-4, larch_neighborhood(4));", ""),
    ("larch_denoise", "sixteen", "y = larch_denoise(f, 1e-4, 4);", ""),
    ("larch_denoise", "planes", "y = larch_denoise(f, 1e-4, 4);", ""),
    ("larch_denoise", "noisy", "y = larch_lambda(f, 8);", "1"),
]


def octave_interrupt(args, work):
    """The child prints "ready" once its image is made, then runs the call; Octave
    answers the interrupt by unwinding, so the cleanup block stamps the end."""
    octave = shutil.which("octave-cli")
    if octave is None or not os.path.isdir(os.path.join(args.toolbox, "private")):
        sys.exit(f"octave-interrupt needs octave-cli and a built toolbox at {args.toolbox}")
    rng = np.random.default_rng(2)
    delays = {"plug-in": [], "larch_denoise": []}
    finished = 0
    for run in range(args.signals):
        road, image, call, threads = OCTAVE_CASES[run % len(OCTAVE_CASES)]
        script = os.path.join(work, "child.m")
        with open(script, "w") as f:
            f.write(f"addpath('{args.toolbox}');\n{OCTAVE_IMAGES[image]}\n"
                    "printf('ready\\n'); fflush(stdout);\n"
                    "unwind_protect\n"
                    f"  evalc(\"{call}\");\n"
                    "  printf('finished\\n');\n"
                    "unwind_protect_cleanup\n"
                    "  printf('ended %.6f\\n', time()); fflush(stdout);\n"
                    "end_unwind_protect\n")
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        env.pop("LARCH_THREADS", None)
        if threads:
            env["LARCH_THREADS"] = threads
        child = subprocess.Popen([octave, "--no-history", "--no-init-file", "--quiet", script],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                 env=env)
        try:
            if child.stdout.readline() != "ready\n":
                raise RuntimeError("the Octave child did not start")
            time.sleep(rng.uniform(0.2, 0.4))
            sent = time.time()
            child.send_signal(signal.SIGINT)
            lines = child.stdout.read().split()
            child.wait(timeout=120)
        finally:
            child.kill()
            child.wait()
        if "finished" in lines or "ended" not in lines:
            finished += 1
        else:
            delays[road].append(float(lines[lines.index("ended") + 1]) - sent)
    for road, what in (("plug-in", "the plug-ins (larch_u16, 1200 x 1200 uint16)"),
                       ("larch_denoise", "larch_denoise (1200 x 1200 uint16, three 800 x 800 "
                                         "planes, larch_lambda on 2048 x 2048, one thread)")):
        values = delays[road]
        if values:
            say(f"SIGINT 0.2 - 0.4 s into the call, {what}: signal to the end of the call "
                f"{min(values):.3f} s to {max(values):.3f} s, median "
                f"{statistics.median(values):.3f} s ({len(values)} runs)")
    if finished:
        say(f"  {finished} calls ended before the signal or without an interrupt")


def worker_peak():
    """This process's peak resident set in bytes (a worker's, run through Client.run)."""
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def python_dask(args, work):
    import dask.array as da
    import distributed
    import larch_tvl2.dask
    import zarr
    limit = 200 * 2**20
    count, shape = 105, (512, 512)
    source = zarr.open(os.path.join(work, "in.zarr"), mode="w", shape=(count, *shape),
                       chunks=(1, *shape), dtype=np.float64)
    rng = np.random.default_rng(10)
    ramp = np.add.outer(np.arange(shape[0]), np.arange(shape[1])) / 1024.0
    for k in range(count):
        source[k] = ramp + rng.normal(0, 0.05, shape)
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       memory_limit=limit, dashboard_address=None,
                                       silence_logs=40)
    with cluster, distributed.Client(cluster) as client:
        before = set(client.scheduler_info()["workers"])
        start = time.perf_counter()
        larch_tvl2.dask.denoise_stack(da.from_zarr(source), 20.0, threads=2).to_zarr(
            os.path.join(work, "out.zarr"))
        seconds = time.perf_counter() - start
        peaks = client.run(worker_peak)
        restarted = set(client.scheduler_info()["workers"]) != before
    say(f"{count} float64 images of 512 x 512 ({source.nbytes / 2**20:.0f} MiB) from zarr to "
        f"zarr, LocalCluster of 2 workers of {limit // 2**20} MiB, Lambda 20, 2 threads each: "
        f"{seconds:.1f} s, peak resident set of a worker "
        f"{max(peaks.values()) / 2**20:.0f} MiB (ru_maxrss), "
        f"{'a worker restarted' if restarted else 'none restarted'}")


def tool_colour(args, work):
    from PIL import Image
    clean, noisy = noisy_astronaut()
    source = os.path.join(work, "astronaut.png")
    Image.fromarray(noisy).save(source)
    channels = []
    for c in range(3):
        channels.append(os.path.join(work, f"channel{c}.png"))
        Image.fromarray(noisy[..., c]).save(channels[-1])
    out = os.path.join(work, "out.png")

    def tool(path, threads):
        subprocess.run([args.tool, "denoise", path, "-o", out, "-q", "--lambda", "0.05",
                        "--threads", str(threads)], check=True)
    say(f"astronaut {'x'.join(map(str, noisy.shape))} PNG, noise 20, --lambda 0.05, "
        "the whole run with the file I/O:")
    for threads in (args.threads, 1):
        times, _ = timed_runs(lambda: tool(source, threads), args.runs)
        say(f"  --threads {threads}: {spread(times)}")
    times, _ = timed_runs(lambda: [tool(path, args.threads) for path in channels], args.runs)
    say(f"  the three channels as grey files one after another, --threads {args.threads}: "
        f"{spread(times)}")


def tool_python(args, work):
    import larch_tvl2
    from PIL import Image
    from skimage import data, transform
    clean = transform.resize(data.camera().astype(np.float64), (1024, 1024), order=1,
                             mode="edge", anti_aliasing=False, preserve_range=True)
    rng = np.random.default_rng(0)
    noisy = np.clip(np.rint(clean + 20 * rng.standard_normal(clean.shape)), 0, 255)
    noisy = noisy.astype(np.uint8)
    source, out = os.path.join(work, "in.png"), os.path.join(work, "out.png")
    Image.fromarray(noisy).save(source)
    tool, python = [], []
    for _ in range(args.runs):  # alternating, so that a change of load falls on both
        start = time.perf_counter()
        subprocess.run([args.tool, "denoise", source, "-o", out, "-q", "--lambda", "0.05",
                        "--threads", "1"], check=True)
        tool.append(time.perf_counter() - start)
        start = time.perf_counter()
        larch_tvl2.denoise(noisy, 0.05, threads=1)
        python.append(time.perf_counter() - start)
    same = np.array_equal(np.asarray(Image.open(out)), larch_tvl2.denoise(noisy, 0.05))
    say(f"camera scaled to 1024 x 1024, noise 20, Lambda 0.05, one thread, alternating: the tool "
        f"{spread(tool)} (the whole process, PNG read and written), larch_tvl2.denoise "
        f"{spread(python)}; the same output: {same}")


def claiming_files(work):
    """Small files whose headers claim a huge image: (title, path) pairs."""
    import io
    import struct
    import zlib
    from PIL import Image

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + \
            struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", 46340, 46340, 8, 0, 0, 0, 0)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
           + chunk(b"IDAT", zlib.compress(b"\0" * 16)) + chunk(b"IEND", b""))
    # A little-endian TIFF of one 8-bit strip of 16 bytes, its directory
    # claiming 46340 x 46340.
    entries = [(256, 4, 46340), (257, 4, 46340), (258, 3, 8), (259, 3, 1), (262, 3, 1),
               (273, 4, 8 + 2 + 9 * 12 + 4), (277, 3, 1), (278, 4, 46340), (279, 4, 16)]
    tiff = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(entries))
    for tag, kind, value in entries:
        tiff += struct.pack("<HHI", tag, kind, 1) + (struct.pack("<HH", value, 0) if kind == 3
                                                     else struct.pack("<I", value))
    tiff += struct.pack("<I", 0) + b"\0" * 16
    # A real 8 x 8 JPEG whose frame header is made to claim 46000 x 46000.
    buffer = io.BytesIO()
    Image.new("L", (8, 8)).save(buffer, "JPEG")
    jpeg = bytearray(buffer.getvalue())
    frame = jpeg.index(b"\xff\xc0")
    jpeg[frame + 5:frame + 9] = struct.pack(">HH", 46000, 46000)
    files = []
    for title, name, data in (("PNG", "claim.png", png), ("TIFF", "claim.tif", tiff),
                              ("JPEG", "claim.jpg", bytes(jpeg))):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        size = "46000 x 46000" if title == "JPEG" else "46340 x 46340"
        files.append((f"a {title} of {len(data)} bytes claiming {size}", path))
    return files


def tool_endless(args, work):
    from PIL import Image
    out = os.path.join(work, "o.png")
    say("refusals of endless and hostile inputs (peak memory, wall time of the tool):")
    cases = [("larch denoise /dev/zero o.png", [args.tool, "denoise", "/dev/zero", out], None)]
    cases.append(("head -c 1000M /dev/zero | larch denoise - o.png",
                  [args.tool, "denoise", "-", out], "zero"))
    small = os.path.join(work, "small.png")
    Image.fromarray(np.zeros((144, 192), np.uint8)).save(small)
    cases.append(("a 192 x 144 PNG, then endless zeros, on a pipe",
                  [args.tool, "denoise", "-", out], "png"))
    wide = os.path.join(work, "wide.png")
    Image.new("L", (67108864, 1)).save(wide, optimize=True)
    cases.append((f"a PNG of 67108864 x 1 pixels ({os.path.getsize(wide) // 1024} KiB)",
                  [args.tool, "denoise", wide, out], None))
    cases += [(title, [args.tool, "denoise", path, out], None)
              for title, path in claiming_files(work)]
    for title, command, feed in cases:
        if feed is None:
            peak, wall, status, _ = time_v(command)
        else:
            prefix = f"cat {small}; " if feed == "png" else ""
            producer = subprocess.Popen(["bash", "-c", f"{prefix}head -c 1000M /dev/zero"],
                                        stdout=subprocess.PIPE)
            try:
                peak, wall, status, _ = time_v(command, stdin=producer.stdout)
            finally:
                producer.stdout.close()
                producer.kill()
                producer.wait()
        say(f"  {title}: exit {status}, {wall:.2f} s, {peak / 2**20:.1f} MiB")


def volume_512(args, work):
    import tifffile
    with open("/proc/meminfo") as f:
        available = int(re.search(r"MemAvailable:\s+(\d+)", f.read()).group(1)) * 1024
    if available < 14 * 2**30:
        say(f"volume-512: {available / 2**30:.1f} GiB available, 14 needed; not run")
        return
    n = 512
    ramp = np.linspace(40, 200, n, dtype=np.float32)  # across the columns
    clean = np.broadcast_to(ramp, (n, n, n)).copy()
    rng = np.random.default_rng(0)
    for _ in range(40):  # balls, each painted in its bounding box
        c, r, level = rng.uniform(0, n, 3), rng.uniform(20, 60), rng.uniform(0, 255)
        lo = np.maximum((c - r).astype(int), 0)
        hi = np.minimum((c + r).astype(int) + 1, n)
        z, y, x = np.ogrid[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]]
        inside = (z - c[0]) ** 2 + (y - c[1]) ** 2 + (x - c[2]) ** 2 < r * r
        clean[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]][inside] = level
    noisy = np.empty((n, n, n), np.uint8)
    for k in range(n):
        plane = clean[k] + 20 * rng.standard_normal((n, n), dtype=np.float32)
        noisy[k] = np.clip(np.rint(plane), 0, 255)
    source = os.path.join(work, "volume512.tif")
    tifffile.imwrite(source, noisy)
    del clean, noisy
    peak, wall, status, _ = time_v([args.tool, "denoise", source, "-o",
                                 os.path.join(work, "out.tif"), "-q", "--lambda", "0.5",
                                 "--nbhd", "6", "--max-pixels", "140000000",
                                 "--threads", str(args.threads)])
    say(f"512 x 512 x 512, balls on a ramp, noise 20, --nbhd 6 --lambda 0.5, {args.threads} "
        "threads: "
        f"exit {status}, {wall:.1f} s, peak {peak / 1e9:.2f} GB "
        f"({peak / n ** 3:.1f} bytes a voxel)")


FIGURES = {"python-colour": python_colour, "python-float": python_float,
           "python-tv": python_tv, "python-interrupt": python_interrupt,
           "octave-interrupt": octave_interrupt,
           "python-dask": python_dask, "tool-colour": tool_colour, "tool-python": tool_python,
           "tool-endless": tool_endless, "volume-512": volume_512}
NEEDS_WORK = {"octave-interrupt", "python-dask", "tool-colour", "tool-python", "tool-endless",
              "volume-512"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[5:]))
    parser.add_argument("figures", nargs="+", choices=sorted(FIGURES) + ["all"])
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "tools", "larch"))
    parser.add_argument("--runs", type=int, default=5, help="timed runs of each case")
    parser.add_argument("--threads", type=int, default=CORES,
                        help="threads where a figure is not for one (default all cores)")
    parser.add_argument("--toolbox", default=os.path.join(ROOT, "build", "toolbox"),
                        help="the built toolbox octave-interrupt loads")
    parser.add_argument("--signals", type=int, default=40,
                        help="signals of python-interrupt and octave-interrupt")
    args = parser.parse_args()
    names = list(FIGURES) if "all" in args.figures else args.figures
    if any(n.startswith(("tool", "volume")) for n in names) and not os.access(args.tool, os.X_OK):
        parser.error(f"no tool at {args.tool} (build it, or give --tool)")
    say(f"{CORES} CPUs, load {load()}, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
    for name in names:
        if name in NEEDS_WORK:
            with tempfile.TemporaryDirectory() as work:
                FIGURES[name](args, work)
        else:
            FIGURES[name](args)
        say(f"  (load {load()})")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Times scikit-image's denoise_tv_chambolle on the benchmark's scenes.

The scenes are the PGM files that larch_bench writes with --larch_scene_dir
(plane.pgm: 512 x 512; large.pgm: 2048 x 2048; volume.pgm: 64 slices of
128 x 128 stacked vertically; bigvolume.pgm: 128 slices of 256 x 256).
The function is called at its default settings (weight 0.1, eps 2e-4, at most
200 iterations) on the uint8 array itself, which it converts with img_as_float
as part of the call, as it would for a user.

Prints one JSON object: per scene the median, minimum and every time in
seconds (time.perf_counter), the time of one call forced to run all 200
iterations (eps 0; for scale: the default stops after a few), and the growth of the peak resident set over one
call, measured in a forked child.

Run it with /usr/bin/python3: Debian's numpy and scikit-image belong to it.
"""
import argparse
import json
import os
import statistics
import sys
import time

import numpy as np
import skimage
from skimage.restoration import denoise_tv_chambolle

# A volume's shape: (slices, rows, cols).
SCENES = {"plane": None, "large": None, "volume": (64, 128, 128), "bigvolume": (128, 256, 256)}


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:  # magic, width, height, maxval
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P5" or int(fields[3]) != 255:
        raise ValueError(f"{path}: not an 8-bit binary PGM")
    width, height = int(fields[1]), int(fields[2])
    pixels = np.frombuffer(data, dtype=np.uint8, count=width * height, offset=pos + 1)
    return pixels.reshape(height, width).copy()


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def peak_growth_bytes(image):
    """Peak resident set growth over one call, in a child process."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        growth = -1
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # resets the peak to the current resident set
            baseline = status_kb("VmRSS")
            denoise_tv_chambolle(image)
            growth = 1024 * (status_kb("VmHWM") - baseline)
        finally:
            os.write(write_end, str(growth).encode())
            os._exit(0)
    os.close(write_end)
    text = os.read(read_end, 64).decode()
    os.close(read_end)
    os.waitpid(pid, 0)
    return int(text) if text else -1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scene_dir")
    parser.add_argument("--repetitions", type=int, default=7)
    args = parser.parse_args()

    # Warm up on a small image, so that no first-call cost is timed.
    denoise_tv_chambolle(np.zeros((16, 16), dtype=np.uint8))

    result = {"skimage": skimage.__version__, "numpy": np.__version__, "scenes": {}}
    for name, shape in SCENES.items():
        image = read_pgm(os.path.join(args.scene_dir, name + ".pgm"))
        if shape is not None:
            image = image.reshape(shape)
        peak = peak_growth_bytes(image)
        times = []
        for _ in range(args.repetitions):
            start = time.perf_counter()
            out = denoise_tv_chambolle(image)
            times.append(time.perf_counter() - start)
        # For scale only: the same call made to run all 200 iterations.
        start = time.perf_counter()
        denoise_tv_chambolle(image, eps=0.0)
        full_s = time.perf_counter() - start
        result["scenes"][name] = {
            "shape": list(image.shape),
            "median_s": statistics.median(times),
            "min_s": min(times),
            "times_s": times,
            "full_200_iterations_s": full_s,
            "peak_bytes": peak,
            "input_bytes": image.nbytes,
            "output_dtype": str(out.dtype),
        }
    json.dump(result, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()

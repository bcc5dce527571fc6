"""scikit-image's astronaut with Gaussian noise of 20 grey levels (seed 0)
through the three roads: larch_tvl2.denoise(channel_axis=-1), the tool on the
same pixels as a PNG file, and larch_denoise in Octave. Prints each road's
time (median, least and most of the runs), the PSNR, and whether the three
outputs are equal; and larch_lambda's time on one channel.

    python bench/astronaut_roads.py [--build BUILD_DIR] [--runs N] [--threads N]

Run it with an interpreter that imports larch_tvl2 and scikit-image (the
tests' venv, build/python/venv/bin/python, or the README's). The tool's time
is the whole process, reading and writing the PNG file included; the other
two time the call alone."""
import argparse
import os
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np
from skimage import data, io
from skimage.metrics import peak_signal_noise_ratio

import larch_tvl2

ROOT = Path(__file__).resolve().parents[1]


def spread(times):
    return (f"{statistics.median(times):.2f} s ({min(times):.2f} - {max(times):.2f}, "
            f"{len(times)} runs)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=0, help="0: each road's default")
    args = parser.parse_args()
    tool = args.build / "tools" / "larch"
    toolbox = args.build / "toolbox"

    clean = data.astronaut()
    rng = np.random.default_rng(0)
    noisy = np.clip(np.rint(clean + rng.normal(0, 20, clean.shape)), 0, 255).astype(np.uint8)
    print(f"Machine: {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}; "
          f"astronaut {noisy.shape}, noisy PSNR {peak_signal_noise_ratio(clean, noisy):.2f} dB")

    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        source = work / "noisy.png"
        io.imsave(source, noisy, check_contrast=False)

        times = []
        for _ in range(args.runs):
            start = time.perf_counter()
            python_out = larch_tvl2.denoise(noisy, channel_axis=-1, threads=args.threads)
            times.append(time.perf_counter() - start)
        print(f"Python, channel_axis=-1: {spread(times)}, "
              f"PSNR {peak_signal_noise_ratio(clean, python_out):.2f} dB")

        times = []
        target = work / "tool.png"
        for _ in range(args.runs):
            start = time.perf_counter()
            subprocess.run([str(tool), "denoise", str(source), "-o", str(target), "-q",
                            "--threads", str(args.threads)], check=True)
            times.append(time.perf_counter() - start)
        tool_out = io.imread(target)
        print(f"larch denoise (the tool): {spread(times)}, "
              f"PSNR {peak_signal_noise_ratio(clean, tool_out):.2f} dB")

        script = work / "octave.m"
        script.write_text(f"""
addpath('{toolbox}');
noisy = imread('{source}');
t = zeros(1, {args.runs});
for r = 1:{args.runs}
  tic; u = larch_denoise(noisy, [], [], 'threads', {args.threads}); t(r) = toc;
end
imwrite(u, '{work / "octave.png"}');
printf('%.6f\\n', t);
for r = 1:{args.runs}
  tic; larch_lambda(noisy(:, :, 1), 4); t(r) = toc;
end
printf('larch_lambda\\n');
printf('%.6f\\n', t);
""")
        run = subprocess.run(["octave-cli", "--no-history", "--no-init-file", "--quiet",
                              str(script)], capture_output=True, text=True, check=True)
        words = run.stdout.split()
        split = words.index("larch_lambda")
        times = [float(word) for word in words[:split]]
        octave_out = io.imread(work / "octave.png")
        print(f"larch_denoise in Octave: {spread(times)}, "
              f"PSNR {peak_signal_noise_ratio(clean, octave_out):.2f} dB")
        times = [float(word) for word in words[split + 1:]]
        print(f"larch_lambda in Octave, one 512 x 512 channel, 4-nbhd: {spread(times)}")

    same = np.array_equal(python_out, tool_out) and np.array_equal(python_out, octave_out)
    print(f"the same output on the three roads: {same}")


if __name__ == "__main__":
    main()

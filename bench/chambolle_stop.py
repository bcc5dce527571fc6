"""How long chambolle takes near the weight that equals Larch's energy, and why
its time there jumps: its stopping rule (a relative change of the energy
under eps) meets a non-monotone energy, so at some weights it stops after a
few iterations, far from its own answer, and at weights a per cent away it
runs on. Prints, for each weight around the row's equal weight: chambolle's
time (median of the rounds), the iterations it ran, its PSNR against the
scene before the noise; then chambolle at the equal weight run for a fixed
number of iterations (eps 0), and Larch's time and PSNR at the row's Lambda.

    build/python/venv/bin/python bench/chambolle_stop.py [--size 2048]
        [--lam auto] [--threads N] [--rounds 3] [--iterations 400]

bench/compare.sh installs the package; the scene is compare.py's.
"""
import argparse
import os

from compare import (chambolle_iterations, clean_scene, fmt, larch_tvl2, log, psnr, scene, spread,
                     timed, weight_for)

FACTORS = (0.96, 0.98, 0.99, 1.0, 1.01, 1.02, 1.04)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=2048, help="rows and columns (default 2048)")
    parser.add_argument("--lam", default="auto", help="Larch's Lambda, or auto (the default)")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--iterations", type=int, default=400,
                        help="chambolle's fixed run at the equal weight (default 400)")
    args = parser.parse_args()
    if args.size < 2 or args.rounds < 1 or args.iterations < 1:
        parser.error("--size must be at least 2, --rounds and --iterations at least 1")
    lam = args.lam if args.lam == "auto" else float(args.lam)

    from skimage.restoration import denoise_tv_chambolle
    shape = (args.size, args.size)
    clean = clean_scene(shape)
    noisy = scene(shape, clean)
    ours, stats = larch_tvl2.denoise(noisy, lam, 4, threads=args.threads, return_stats=True)
    solve_lam = stats.chosen_lam if lam == "auto" else lam
    equal = weight_for(solve_lam, 4, 2)
    larch_s = [timed(lambda: larch_tvl2.denoise(noisy, lam, 4, threads=args.threads))[0]
               for _ in range(args.rounds)]

    print(f"{args.size} x {args.size}, 4-nbhd, Lambda {args.lam} ({solve_lam:.4g}), equal "
          f"weight {equal:.4g}")
    print(f"Larch, {args.threads} threads: {fmt(*spread(larch_s))} ms, {psnr(ours, clean):.2f} dB")
    print()
    print("| weight | of the equal weight | chambolle ms | iterations | dB |")
    print("|---|---|---|---|---|")
    for factor in FACTORS:
        weight = equal * factor
        log(f"weight {weight:.4g}")
        runs = [timed(lambda: denoise_tv_chambolle(noisy, weight=weight))
                for _ in range(args.rounds)]
        seconds = [s for s, _ in runs]
        output = runs[0][1]
        print(f"| {weight:.4g} | {factor:g} | {fmt(*spread(seconds))} | "
              f"{chambolle_iterations(noisy, weight, output)} | "
              f"{psnr(output, clean, 255.0):.2f} |")
    fixed = denoise_tv_chambolle(noisy, weight=equal, eps=0.0, max_num_iter=args.iterations)
    print()
    print(f"chambolle at the equal weight, {args.iterations} iterations: "
          f"{psnr(fixed, clean, 255.0):.2f} dB")


if __name__ == "__main__":
    main()

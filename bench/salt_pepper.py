"""Salt-and-pepper noise on scikit-image's camera and coins: TV-L1 against TV-L2
and scipy.ndimage's median filter, each at its best setting on a small grid,
PSNR and time. Run with the package installed (python/run_tests.sh's venv)."""
import time, numpy as np, larch_tvl2 as larch, scipy.ndimage as ndi
from skimage import data
from skimage.metrics import peak_signal_noise_ratio as psnr
rng = np.random.default_rng(0)
def timed(f, n=3):
    ts=[]; 
    for _ in range(n):
        t=time.perf_counter(); r=f(); ts.append(time.perf_counter()-t)
    return r, min(ts), max(ts)
for name in ("camera","coins"):
    clean = getattr(data,name)()
    for frac in (0.1,0.3):
        noisy = clean.copy(); m = rng.random(clean.shape) < frac
        noisy[m] = np.where(rng.random(m.sum()) < 0.5, 0, 255)
        best = {}
        for lam in (1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0):
            u = larch.denoise(noisy, lam, 8, data="l1", threads=4)
            best[lam] = psnr(clean, u)
        lam1 = max(best, key=best.get)
        u1, t1, t1b = timed(lambda: larch.denoise(noisy, lam1, 8, data="l1", threads=4))
        b2 = {}
        for lam in (0.005, 0.01, 0.02, 0.04, 0.08):
            b2[lam] = psnr(clean, larch.denoise(noisy, lam, 8, threads=4))
        lam2 = max(b2, key=b2.get)
        u2, t2, t2b = timed(lambda: larch.denoise(noisy, lam2, 8, threads=4))
        bm = {s: psnr(clean, ndi.median_filter(noisy, size=s)) for s in (3,5,7)}
        sm = max(bm, key=bm.get)
        um, tm, tmb = timed(lambda: ndi.median_filter(noisy, size=sm))
        print(f"{name} {int(frac*100)}%: noisy {psnr(clean,noisy):.2f} | L1 lam {lam1} {psnr(clean,u1):.2f} dB {t1:.3f}-{t1b:.3f}s | L2 lam {lam2} {psnr(clean,u2):.2f} dB {t2:.3f}-{t2b:.3f}s | median {sm}x{sm} {psnr(clean,um):.2f} dB {tm:.4f}-{tmb:.4f}s", flush=True)

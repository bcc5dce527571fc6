"""The peak memory and wall time of a command, as /usr/bin/time -v reports them."""
import re
import subprocess
import tempfile


def time_v(command, **options):
    """(maximum resident set in bytes, wall seconds, exit status, stderr text)
    of command run under /usr/bin/time -v; options go to subprocess.run."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        done = subprocess.run(["/usr/bin/time", "-v", "-o", report.name] + command,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              **options)
        text = report.read()
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): ([\d:.]+)", text)
    if not (peak and wall):
        raise RuntimeError(f"/usr/bin/time -v gave no figures for {command}: {text!r}")
    seconds = 0.0
    for part in wall.group(1).split(":"):
        seconds = 60 * seconds + float(part)
    return int(peak.group(1)) * 1024, seconds, done.returncode, done.stderr

"""The migration tool's file listing and report texts, written plainly in Python: the
tests compare the module with these."""
import os


def walk(src, exts):
    found = []
    for folder, _dirs, names in os.walk(src):
        for name in names:
            if name.endswith(".qz7"):
                continue
            if exts and not any(name.lower().endswith(e) for e in exts):
                continue
            found.append(os.path.join(folder, name))
    return sorted(found)


def human(n):
    for unit in ("B", "KB", "MB", "GB", "TB"):
        if abs(n) < 1024 or unit == "TB":
            return f"{n:.1f} {unit}"
        n /= 1024


def fmt_dur(sec):
    if sec < 90:
        return f"{sec:.0f}s"
    if sec < 5400:
        return f"{sec / 60:.1f} min"
    if sec < 172800:
        return f"{sec / 3600:.1f} h"
    return f"{sec / 86400:.1f} days"


def summary(results, files, workers, mode, wall, agg, project_tb=600.0):
    """The lines after the progress lines, from the run's own wall time and rate."""
    ok = [r for r in results if r["ok"]]
    bad = [r for r in results if not r["ok"]]
    tot_orig = sum(r["orig"] for r in ok)
    tot_qz7 = sum(r["qz7"] for r in ok)
    ratio = tot_orig / tot_qz7 if tot_qz7 else 0.0
    lines = ["", "=== migration summary ===",
             f"  files ok           : {len(ok)} / {files}" + (f"   FAILED: {len(bad)}" if bad else ""),
             f"  original           : {human(tot_orig)}",
             f"  QZ-7               : {human(tot_qz7)}   ({ratio:.1f}x smaller)",
             f"  wall-clock         : {fmt_dur(wall)}",
             f"  aggregate encode   : {agg:.1f} MB/s  ({agg / max(workers, 1):.1f} MB/s/core x {workers}, {mode})"]
    if agg:
        t = project_tb * 1e6 / agg
        lines.append("  >> project %g TB on THIS machine : %s" % (project_tb, fmt_dur(t)))
        for m in (5, 10, 20):
            lines.append(f"     ...across {m:>2} machines like this   : {fmt_dur(t / m)}")
        if tot_orig:
            q = tot_qz7 / tot_orig
            lines.append("  >> at %.1fx, %g TB -> %.0f TB stored (%.0f TB saved), and still searchable"
                         % (ratio, project_tb, project_tb * q, project_tb * (1 - q)))
    lines += [f"  !! FAILED {r['src']}: {r.get('err')}" for r in bad]
    return lines

"""The media container (qz7_media) on the corpus videos, against the reference sizes and ffmpeg.

    python3 bench/media_bench.py [--frames N]
    python3 bench/media_bench.py --cli [--repeat R]

On the frames imageio decodes from media/cockatoo.mp4 (the first N, default 120) and
media/newtonscradle.gif (all 36) it prints:
  - container size against the same frames as PNG files (Pillow defaults) zipped at
    deflate level 9, and the corpus README's FFV1/Matroska and xz -9e sizes;
  - build rate (frames/s, all cores) against ffmpeg's FFV1 encoder on one thread;
  - get of the first, middle and last frame (warm) against
    `ffmpeg -ss T -i cockatoo.mp4 -frames:v 1`, and verify throughput;
  - the checks: every frame back equal, every feature equal to Pillow's, verify true;
  - frames_from_video against imageio's own frames (cockatoo: the first N and every
    3rd; the GIF every 2nd);
  - the change queries against a NumPy computation from Pillow's features, and
    search_by_image of frame k finding k at 0.0;
  - scene_cuts against ffmpeg's scene filter (select='gt(scene,0.3)') over the same frames;
  - clip of 3 frames from the whole container against the same clip from a container
    of just those 3 frames;
  - redaction: frames black, features zero, old packets nowhere in the file, verify true.
With --cli it times the command line instead: `qz7 media build cockatoo.mp4 c.qzv`
(a new process: start-up, decoding 120 frames, building) against
`ffmpeg -i cockatoo.mp4 -frames:v 120 -an -c:v ffv1 -threads 1 o.mkv`, wall time, the
best of R runs each, and the time the build spends decoding and encoding in-process.
The ffmpeg used is the one imageio-ffmpeg ships.
"""
import argparse
import io
import os
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import qz7_media  # noqa: E402
from common import CORPUS, best_time  # noqa: E402

# Sizes from the corpus README: the frames as 8-bit RGB, PNG files zipped at level 9,
# FFV1 in Matroska, and xz -9e of the raw frames.
README = {
    "cockatoo": dict(png_zip=54_023_844, ffv1=37_107_038, xz=40_454_792),
    "newtonscradle": dict(png_zip=1_129_004, ffv1=866_498, xz=292_312),
}


def decode(path, limit, every=1):
    import imageio.v3 as iio

    out = []
    for i, frame in enumerate(iio.imiter(path)):
        if i % every == 0:
            out.append(np.asarray(frame))
        if len(out) >= limit:
            break
    return out


def png_zip_size(frames):
    from PIL import Image

    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for i, fr in enumerate(frames):
            one = io.BytesIO()
            Image.fromarray(fr).save(one, format="PNG")
            z.writestr(f"{i:04d}.png", one.getvalue())
    return len(buf.getvalue())


def pillow_feature(fr):
    from PIL import Image

    grey = fr if fr.ndim == 2 else fr.mean(axis=2)
    thumb = np.asarray(Image.fromarray(grey.astype(np.uint8)).resize((8, 8)), dtype=np.float32).ravel()
    return (thumb - thumb.mean()).astype(np.float16)


def ffmpeg():
    import imageio_ffmpeg

    return imageio_ffmpeg.get_ffmpeg_exe()


def ffv1_rate(frames, folder):
    """Frames per second of ffmpeg's FFV1 encoder (one thread) on the raw frames."""
    h, w = frames[0].shape[:2]
    raw = b"".join(np.ascontiguousarray(f).tobytes() for f in frames)
    cmd = [ffmpeg(), "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{w}x{h}", "-r", "20",
           "-i", "-", "-c:v", "ffv1", "-threads", "1", str(folder / "ffv1.mkv")]
    t = time.perf_counter()
    subprocess.run(cmd, input=raw, check=True)
    return len(frames) / (time.perf_counter() - t)


def ffmpeg_seek_ms(video, seconds, folder):
    cmd = [ffmpeg(), "-v", "fatal", "-y", "-ss", f"{seconds:.3f}", "-i", str(video), "-frames:v", "1",
           str(folder / "seek.png")]
    t, _ = best_time(lambda: subprocess.run(cmd, check=True), repeat=3)
    return t * 1000


def line(label, value, ref=None, goal=None):
    text = f"  {label:<44} {value}"
    if ref is not None:
        text += f"   ({ref})"
    if goal is not None:
        text += f"   goal {goal}"
    print(text)


def run(name, video, frames, folder, fps):
    print(f"\n{name}: {len(frames)} frames {frames[0].shape[1]}x{frames[0].shape[0]} from {video.name}")
    out = folder / f"{name}.qzm"
    t_build, r = best_time(lambda: qz7_media.build(frames, str(out), fps), repeat=1)
    size = r["bytes"]
    raw = sum(f.nbytes for f in frames)
    png_zip = png_zip_size(frames)
    ref = README[name]
    line("raw frames", f"{raw:,} bytes")
    line("container", f"{size:,} bytes")
    line("PNG files zipped -9 (measured now)", f"{png_zip:,} bytes", f"README {ref['png_zip']:,}")
    line("container / PNG zip", f"{size / png_zip:.3f}x", f"README ref {size / ref['png_zip']:.3f}x", "<= 0.98x")
    line("context: FFV1 / PNG zip, xz -9e / PNG zip",
         f"{ref['ffv1'] / ref['png_zip']:.2f}x, {ref['xz'] / ref['png_zip']:.2f}x")
    rate = len(frames) / t_build
    ffv1 = ffv1_rate(frames, folder)
    line(f"build ({os.cpu_count()} cores)", f"{rate:.1f} frames/s, {raw / 1e6 / t_build:.0f} MB/s raw")
    line("ffmpeg FFV1 -threads 1", f"{ffv1:.1f} frames/s")
    line("build / FFV1", f"{rate / ffv1:.2f}x", goal=">= 0.5x")

    n = len(frames)
    qz7_media.get(str(out), 0)  # loads the imaging library once
    for i in (0, n // 2, n - 1):
        t, _ = best_time(lambda: qz7_media.get(str(out), i), repeat=5)
        line(f"get frame {i}", f"{t * 1000:.1f} ms")
    if video.suffix == ".mp4":
        t_get, _ = best_time(lambda: qz7_media.get(str(out), n - 1), repeat=5)
        seek = ffmpeg_seek_ms(video, (n - 1) / fps, folder)
        line(f"ffmpeg -ss {(n - 1) / fps:.2f} -frames:v 1", f"{seek:.1f} ms")
        line("get / ffmpeg seek", f"{t_get * 1000 / seek:.3f}x", goal="<= 0.1x")
    t_verify, ok = best_time(lambda: qz7_media.verify(str(out)), repeat=3)
    line("verify", f"{ok}, {size / 1e6 / t_verify:.0f} MB/s")

    f, idx, gh, ps, _ = qz7_media._index(str(out))
    f.close()
    same = all(np.array_equal(qz7_media.get(str(out), i)[0], fr) for i, fr in enumerate(frames))
    feats = all(idx[i]["feat"].astype(np.float16).tobytes() == pillow_feature(fr).tobytes()
                for i, fr in enumerate(frames))
    line("every frame back equal / features = Pillow's", f"{same} / {feats}")
    queries(out, frames, video, folder)
    return out


def same_frames(a, b):
    return len(a) == len(b) and all(np.array_equal(x, y) for x, y in zip(a, b))


def frame_source(video, frames, limit):
    every = 3 if video.suffix == ".mp4" else 2
    t, got = best_time(lambda: qz7_media.frames_from_video(str(video), limit), repeat=1)
    line("frames_from_video = imageio's frames", f"{same_frames(got, frames)} ({len(got)} frames, {t:.2f} s)")
    got = qz7_media.frames_from_video(str(video), limit, every)
    ref = decode(video, limit, every)
    line(f"  with every={every}", f"{same_frames(got, ref)} ({len(got)} frames)")


def queries(path, frames, video, folder):
    f = np.array([pillow_feature(fr) for fr in frames]).astype(np.float32)
    d = np.array([float(np.linalg.norm(f[i] - f[i - 1])) for i in range(1, len(f))])
    score = (d - d.mean()) / (d.std() + 1e-9)
    agree = all(qz7_media.query_motion(str(path), z) == [int(i) + 1 for i in np.nonzero(score > z)[0]]
                for z in (0.0, 1.0, 2.5))
    line("change queries = NumPy on Pillow features", agree)
    k = len(frames) // 3
    line(f"search_by_image(frame {k}) first pair", qz7_media.search_by_image(str(path), frames[k], 1)[0])
    t_cuts, cuts = best_time(lambda: qz7_media.scene_cuts(str(path)), repeat=5)
    line("scene_cuts", f"{t_cuts * 1000:.2f} ms, cuts at {cuts}")
    if video.suffix == ".mp4":
        cmd = [ffmpeg(), "-v", "fatal", "-i", str(video), "-frames:v", str(len(frames)),
               "-vf", "select='gt(scene,0.3)'", "-f", "null", "-"]
        t_ff, _ = best_time(lambda: subprocess.run(cmd, check=True), repeat=3)
        line("ffmpeg select='gt(scene,0.3)'", f"{t_ff * 1000:.0f} ms")
        line("scene_cuts / ffmpeg scene filter", f"{t_cuts / t_ff:.4f}x", goal="<= 0.01x")

    picks = [len(frames) // 4, len(frames) // 2, len(frames) - 1]
    small = folder / "three.qzm"
    qz7_media.build([frames[i] for i in picks], str(small))
    t_big, _ = best_time(lambda: qz7_media.clip(str(path), picks, str(folder / "c1.qzm")), repeat=5)
    t_small, _ = best_time(lambda: qz7_media.clip(str(small), [0, 1, 2], str(folder / "c2.qzm")), repeat=5)
    line("clip of 3 frames: whole container / 3-frame one",
         f"{t_big * 1000:.1f} / {t_small * 1000:.1f} ms = {t_big / t_small:.2f}x", goal="<= 1.5x")

    red = folder / "redacted.qzm"
    chosen = [0, len(frames) // 2, len(frames) - 1]
    t_red, r = best_time(lambda: qz7_media.redact(str(path), chosen, str(red)), repeat=1)
    data = red.read_bytes()
    fi, idx, _, _, _ = qz7_media._index(str(red))
    fi.close()
    black = all(not qz7_media.get(str(red), i)[0].any() for i in chosen)
    zero = all(not idx[i]["feat"].any() for i in chosen)
    gone = all(qz7_media.get(str(path), i, str(folder / "old.png")) and (folder / "old.png").read_bytes() not in data
               for i in chosen)
    line("redact 3 frames", f"{t_red * 1000:.0f} ms; black {black}, features zero {zero}, "
         f"old packets gone {gone}, verify {qz7_media.verify(str(red))}")


def command_line(repeat):
    """qz7 media build of the camera clip against ffmpeg's FFV1 encoder on one thread."""
    video = CORPUS / "media" / "cockatoo.mp4"
    qz7 = Path(qz7_media.__file__).resolve().parent / "qz7"
    print(f"qz7 media build of {video.name} (120 frames) against ffmpeg FFV1 -threads 1, "
          f"{os.cpu_count()} cores, best of {repeat}")
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        build = [sys.executable, str(qz7), "media", "build", str(video), str(folder / "c.qzv")]
        t_cli, r = best_time(lambda: subprocess.run(build, check=True, capture_output=True, text=True), repeat)
        ff = [ffmpeg(), "-v", "error", "-y", "-i", str(video), "-frames:v", "120", "-an", "-c:v", "ffv1",
              "-threads", "1", str(folder / "o.mkv")]
        t_ff, _ = best_time(lambda: subprocess.run(ff, check=True), repeat)
        t_decode, frames = best_time(lambda: qz7_media.frames_from_video(str(video)), repeat)
        t_build, _ = best_time(lambda: qz7_media.build(frames, str(folder / "b.qzv")), repeat)
        size, ffv1 = (folder / "c.qzv").stat().st_size, (folder / "o.mkv").stat().st_size
    line("qz7 media build (wall)", f"{t_cli:.2f} s", r.stdout.strip())
    line("  in-process: frames_from_video + build", f"{t_decode:.2f} s + {t_build:.2f} s")
    line("ffmpeg -c:v ffv1 -threads 1 (wall)", f"{t_ff:.2f} s", f"{ffv1:,} bytes")
    line("qz7 media build / ffmpeg FFV1", f"{t_cli / t_ff:.2f}x", f"{size:,} bytes", "<= 2.0x with 4+ cores")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=120)
    ap.add_argument("--cli", action="store_true", help="time the qz7 media command line against ffmpeg")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    if args.cli:
        command_line(args.repeat)
        return
    media = CORPUS / "media"
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        cockatoo = decode(media / "cockatoo.mp4", args.frames)
        run("cockatoo", media / "cockatoo.mp4", cockatoo, folder, 20.0)
        frame_source(media / "cockatoo.mp4", cockatoo, args.frames)
        cradle = decode(media / "newtonscradle.gif", 10**9)
        run("newtonscradle", media / "newtonscradle.gif", cradle, folder, 10.0)
        frame_source(media / "newtonscradle.gif", cradle, 10**9)


if __name__ == "__main__":
    main()

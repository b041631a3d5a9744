"""DICOM codec (codec_dicom): container sizes on the corpus files and encode speed.

    python3 bench/dicom_bench.py

Per corpus file, with the image candidates off and on (QZ7_DICOM_IMAGE_CODECS): the
size of the container qz7.compress writes (domain dicom, preset 9, RAW fallback
included) against xz -9e, xz -9 and zstd -19 of the file, and against the file
re-encoded in DICOM's own lossless JPEG-LS / JPEG 2000 syntax (the smaller
imagecodecs codestream of the pixel data, level 0, plus the rest of the file).
Then the encode time of a generated 2048 x 2048 16-bit image against one xz -6 pass
over the same file, and the decode speed.
"""
import io
import lzma
import os
import tempfile
import time

import imagecodecs
import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

from common import baselines, best_time, corpus_files, mbps

import qz7
from codec_dicom import LosslessDICOM


def reencoded_size(data):
    """Smaller lossless JPEG 2000 / JPEG-LS codestream of the pixel data plus the rest
    of the file, or None when neither codec takes the image."""
    ds = pydicom.dcmread(io.BytesIO(data))
    if ds.file_meta.TransferSyntaxUID.is_compressed:
        return len(data)
    bits, rows, cols, samples = ds.BitsAllocated, ds.Rows, ds.Columns, ds.SamplesPerPixel
    frames = int(getattr(ds, "NumberOfFrames", 1) or 1)
    dt = {8: "u1", 16: "<u2", 32: "<u4"}.get(bits)
    if dt is None:
        return None
    a = np.frombuffer(ds.PixelData[:rows * cols * samples * frames * bits // 8], dt)
    shape = (frames, rows, cols, samples) if samples > 1 else (frames, rows, cols)
    a = a.reshape(shape)
    sizes = []
    for encode in (imagecodecs.jpeg2k_encode, imagecodecs.jpegls_encode):
        try:
            sizes.append(sum(len(encode(frame, level=0)) for frame in a))
        except Exception:
            pass
    return min(sizes) + len(data) - len(ds.PixelData) if sizes else None


def compressed_size(path, image, tmp):
    os.environ["QZ7_DICOM_IMAGE_CODECS"] = "1" if image else ""
    try:
        return qz7.compress("dicom", str(path), os.path.join(tmp, "o.qz7"), 9, quiet=True)
    finally:
        os.environ.pop("QZ7_DICOM_IMAGE_CODECS")


def corpus_table():
    print(f"{'file':<24} {'bytes':>9} {'qz7':>9} {'qz7+img':>9} {'xz -9e':>9} {'xz -9':>9} {'zstd -19':>9} "
          f"{'re-enc':>9} {'qz7/xz9e':>8} {'qz7/reenc':>9} {'img/reenc':>9}")
    with tempfile.TemporaryDirectory() as tmp:
        for path in corpus_files("dicom/*.dcm"):
            data = path.read_bytes()
            plain, image = compressed_size(path, False, tmp), compressed_size(path, True, tmp)
            base = baselines(data)
            re = reencoded_size(data)
            cell = lambda v: f"{v:>9,}" if v else f"{'n/a':>9}"
            ratio = lambda a, b: f"{a / b:>9.3f}" if b else f"{'n/a':>9}"
            print(f"{path.name:<24} {len(data):>9,} {plain:>9,} {image:>9,} {cell(base['xz -9e'])} "
                  f"{cell(base['xz -9'])} {cell(base['zstd -19'])} {cell(re)} {ratio(plain, base['xz -9e'])[1:]} "
                  f"{ratio(plain, re)} {ratio(image, re)}")


def generated_image(size=2048):
    """A CT-like slice: a smooth 12-bit body on a flat background, with noise."""
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:size, 0:size] / size - 0.5
    body = (x * x + y * y < 0.16) * (1000 + 600 * np.cos(9 * x) * np.sin(7 * y))
    pixels = np.clip(body + rng.normal(0, 12, (size, size)) + 24, 0, 4095).astype("<u2")
    fm = FileMetaDataset()
    fm.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    fm.MediaStorageSOPInstanceUID = "1.2.3.4.5"
    fm.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = fm
    ds.SOPClassUID, ds.SOPInstanceUID = fm.MediaStorageSOPClassUID, fm.MediaStorageSOPInstanceUID
    ds.Rows = ds.Columns = size
    ds.SamplesPerPixel, ds.BitsAllocated, ds.BitsStored, ds.HighBit = 1, 16, 12, 11
    ds.PixelRepresentation, ds.PhotometricInterpretation = 0, "MONOCHROME2"
    ds.PixelData = pixels.tobytes()
    buf = io.BytesIO()
    ds.save_as(buf, enforce_file_format=True)
    return buf.getvalue()


def speed():
    data = generated_image()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "big.dcm")
        with open(path, "wb") as f:
            f.write(data)
        codec = LosslessDICOM()
        t_enc, (streams, stats, _) = best_time(lambda: codec.encode(path), repeat=3)
        t_xz, xz6 = best_time(lambda: lzma.compress(data, preset=6), repeat=3)
        t_dec, back = best_time(lambda: codec.decode(streams), repeat=3)
        assert back == data
    print(f"\ngenerated 2048x2048 16-bit image, {len(data):,} bytes, {os.cpu_count()} cores: chosen {stats}")
    print(f"  encode  {t_enc:7.3f} s  {mbps(len(data), t_enc):8.2f} MB/s")
    print(f"  xz -6   {t_xz:7.3f} s  {mbps(len(data), t_xz):8.2f} MB/s  ({len(xz6):,} bytes)")
    print(f"  encode / xz -6 pass: {t_enc / t_xz:.2f}x (goal at most 1.5x)")
    print(f"  decode  {t_dec:7.3f} s  {mbps(len(data), t_dec):8.2f} MB/s")


if __name__ == "__main__":
    corpus_table()
    speed()

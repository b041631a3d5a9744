"""Small DICOM files made on the spot, for the codec_dicom suites."""
import io
import struct

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import UID, ExplicitVRLittleEndian


def dicom_file(rows=3, cols=5, samples=1, bits=8, pixels=b"\x01" * 15, ts=ExplicitVRLittleEndian,
               elements=(), trailing=()):
    """The bytes of a DICOM file: preamble, file meta, a few image attributes and
    PixelData (left out when pixels is None). rows, cols, samples or bits None leaves
    the attribute out. elements are extra DataElements (they replace attributes of
    the same tag); trailing ones are written after PixelData."""
    fm = FileMetaDataset()
    fm.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    fm.MediaStorageSOPInstanceUID = "1.2.3.4"
    fm.TransferSyntaxUID = ts
    ds = Dataset()
    ds.file_meta = fm
    ds.SOPClassUID = fm.MediaStorageSOPClassUID
    ds.SOPInstanceUID = "1.2.3.4"
    for keyword, value in (("Rows", rows), ("Columns", cols), ("SamplesPerPixel", samples),
                           ("BitsAllocated", bits)):
        if value is not None:
            setattr(ds, keyword, value)
    if pixels is not None:
        ds.PixelData = pixels
        ds["PixelData"].VR = "OW" if bits == 16 else "OB"
    for element in (*elements, *trailing):
        ds[element.tag] = element
    buf = io.BytesIO()
    # A private transfer syntax says nothing of its encoding: written as explicit VR
    # little endian.
    private = {} if UID(ts).is_transfer_syntax else {"implicit_vr": False, "little_endian": True}
    ds.save_as(buf, enforce_file_format=True, **private)
    return buf.getvalue()


def without_transfer_syntax(data):
    """The file with the Transfer Syntax UID element taken out of its file meta."""
    start = data.index(b"\x02\x00\x10\x00UI")
    length = struct.unpack_from("<H", data, start + 6)[0]
    cut = data[:start] + data[start + 8 + length:]
    # The group length (0002,0000) is the first element after the preamble and DICM.
    at = 132 + 8
    group = struct.unpack_from("<I", cut, at)[0] - (8 + length)
    return cut[:at] + struct.pack("<I", group) + cut[at + 4:]

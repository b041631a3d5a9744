"""xz streams as the system writes every payload: CRC-64, one LZMA2 filter with the
options of the preset and its dictionary fitted to the input (as the xz program fits
it: no larger than the least size an xz header names that holds the input, 4 KiB at
least). For inputs at least the preset's dictionary in size, lzma.compress itself."""
import lzma


def fitted_dict(preset, size):
    """The dictionary size of a stream of size bytes at preset."""
    preset_dict = {0: 1 << 18, 1: 1 << 20, 2: 1 << 21, 3: 1 << 22, 4: 1 << 22, 5: 1 << 23, 6: 1 << 23, 7: 1 << 24,
                   8: 1 << 25, 9: 1 << 26}[preset & ~lzma.PRESET_EXTREME]
    if size >= preset_dict:
        return preset_dict
    d = 4096
    while d < size:
        power = 1 << (d.bit_length() - 1)
        d = power + power // 2 if d == power else 2 * power
    return min(d, preset_dict)


def xz_compress(data, preset=None):
    """What the system's xz encoder writes for data at preset (6 when None, as lzma's)."""
    preset = 6 if preset is None else preset
    if not isinstance(preset, int) or not 0 <= preset & ~lzma.PRESET_EXTREME <= 9 or preset >= 1 << 32:
        return lzma.compress(data, preset=preset)  # its own error for a preset it refuses
    data = bytes(data)
    return lzma.compress(data, check=lzma.CHECK_CRC64,
                         filters=[{"id": lzma.FILTER_LZMA2, "preset": preset, "dict_size": fitted_dict(preset, len(data))}])

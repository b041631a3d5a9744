"""The container on a real animated GIF of the corpus (decoded by imageio)."""
import numpy as np
import pytest

import qz7_media
from test_media_packets import pillow_feature


@pytest.fixture(scope="module")
def cradle_frames(corpus):
    import imageio.v3 as iio

    return [np.asarray(f) for f in iio.imiter(corpus / "media" / "newtonscradle.gif")]


def test_every_frame_and_feature_of_a_real_gif(tmp_path, cradle_frames):
    out = tmp_path / "cradle.qzm"
    r = qz7_media.build(cradle_frames, out, 10)
    assert r["frames"] == len(cradle_frames) == 36
    assert qz7_media.verify(out) == (True, None)
    # The GIF's flat palette colours favour unfiltered rows: far below one PNG file per frame.
    assert r["bytes"] < 0.7 * 1_129_004
    f, idx, gh, ps, fps = qz7_media._index(out)
    f.close()
    for i, fr in enumerate(cradle_frames):
        assert np.array_equal(qz7_media.get(out, i)[0], fr)
        assert idx[i]["feat"].astype(np.float16).tobytes() == pillow_feature(fr).tobytes()

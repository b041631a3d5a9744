"""Fixtures of the codec_dicom suites."""
import pytest


@pytest.fixture(scope="session")
def corpus_dicom(corpus):
    return corpus / "dicom"

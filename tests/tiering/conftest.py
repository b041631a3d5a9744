"""The tiering suites share their helper modules from this folder (it is put on sys.path
with this file)."""

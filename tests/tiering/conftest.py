"""The tiering suites share their helper modules from this folder (it is put on sys.path
with this file).

(The small_disk fixture they fill with disk_space.fill is the root conftest's.)"""

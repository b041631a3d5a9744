"""The allocator settings of the HTTP services belong to their programs: started by
their start scripts (qz7-cloud serve, qz7-tool s3_front serve, ...), they map blocks of
1 MiB and more on their own, unless the user set the allocator's threshold; a program
that imports the modules and starts a server object, or calls a service's main(),
keeps its allocator as it was."""
from __future__ import annotations

import pytest

from allocator_probe import placement

USER_THRESHOLD = {"MALLOC_MMAP_THRESHOLD_": "65536"}
USER_TUNABLE = {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=65536"}
# The command lines of the service programs ({folder}: a folder of the test's own).
CLOUD = ["serve", "{folder}", "--port", "0"]
S3 = ["serve", "{folder}", "--port", "0", "--cache", "{folder}/c"]
ICEBERG = ["serve", "{folder}", "--port", "0", "--cache", "{folder}/c"]
DESKTOP = ["--port", "0", "--outdir", "{folder}/out", "--no-browser"]
CASES = {
    # The allocator's own adjusting threshold, 4 MiB by now: both from the heap.
    "server objects in a program": ("objects", "", ["{folder}"], {}, "heap heap"),
    # A threshold of 64 KiB that the user set: both mapped.
    "server objects, the user's threshold": ("objects", "", ["{folder}"], USER_THRESHOLD, "mapped mapped"),
    # The programs' fixed 1 MiB, set by their start scripts.
    "qz7-cloud serve": ("serve script", "qz7-cloud", CLOUD, {}, "heap mapped"),
    "s3_front serve": ("serve script", "qz7-tool", ["s3_front", *S3], {}, "heap mapped"),
    "iceberg_front serve": ("serve script", "qz7-tool", ["iceberg_front", *ICEBERG], {}, "heap mapped"),
    "desktop program": ("serve script", "qz7-tool", ["qz7_desktop", *DESKTOP], {}, "heap mapped"),
    "qz7-cloud serve, the user's threshold": ("serve script", "qz7-cloud", CLOUD, USER_THRESHOLD, "mapped mapped"),
    "desktop program, the user's tunable": ("serve script", "qz7-tool", ["qz7_desktop", *DESKTOP], USER_TUNABLE,
                                            "mapped mapped"),
    # The same command lines run by a program that calls the modules' main().
    "qz7_cloud.main in a program": ("serve", "qz7_cloud", CLOUD, {}, "heap heap"),
    "s3_front.main in a program": ("serve", "s3_front", S3, {}, "heap heap"),
    "iceberg_front.main in a program": ("serve", "iceberg_front", ICEBERG, {}, "heap heap"),
    "qz7_desktop.main in a program": ("serve", "qz7_desktop", DESKTOP, {}, "heap heap"),
}


@pytest.mark.parametrize("how,what,args,env,placed", CASES.values(), ids=CASES.keys())
def test_only_the_service_programs_set_the_allocator(tmp_path, how, what, args, env, placed):
    assert placement(how, what, *[a.format(folder=tmp_path) for a in args], env=env) == placed

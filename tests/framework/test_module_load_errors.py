"""A module that fails to load raises the error that stopped it, with its own kind: a
setting read at load that is not an integer is a ValueError an importer can catch as
one, whichever module reads it and whichever module the importer asked for."""
import os
import subprocess
import sys

import pytest

CHILD = """
import importlib, sys
try:
    importlib.import_module(sys.argv[1])
except ValueError as e:
    print(type(e).__name__, e.__cause__ is None, e)
"""


@pytest.mark.parametrize("variable,value,module", [
    ("QZ7_ENCODE_WORKERS", "abc", "codec_qcolumnar"),
    ("QZ7_DECODE_WORKERS", "2.5", "codec_qcolumnar"),
    ("QZ7_ENCODE_WORKERS", "abc", "qz7"),          # qz7 loads codec_qcolumnar while it loads
    ("QZ7_DECODE_WORKERS", "x", "qz7reader"),
    ("QZ7_CLOUD_MAX_PUT_MB", "x", "qz7_cloud"),
    ("QZ7_CLOUD_MAX_ROWS", "1.5", "qz7_cloud"),
])
def test_a_setting_that_is_no_integer_fails_the_import_with_a_value_error(tmp_path, variable, value, module):
    env = dict(os.environ, **{variable: value})
    r = subprocess.run([sys.executable, "-c", CHILD, module], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (
        0, f"ValueError True the setting {variable} is not a whole number: '{value}'\n"), r.stderr


def test_a_failed_load_can_be_retried_once_the_setting_is_mended(tmp_path):
    code = ("import os\n"
            "try:\n    import codec_qcolumnar\nexcept ValueError:\n    pass\n"
            "os.environ['QZ7_ENCODE_WORKERS'] = '3'\n"
            "import codec_qcolumnar\nprint(codec_qcolumnar.ENCODE_WORKERS)\n")
    env = dict(os.environ, QZ7_ENCODE_WORKERS="abc")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, "3\n"), r.stderr


@pytest.mark.parametrize("program,args", [("qz7", ["--version"]), ("qz7-tool", ["qz7reader", "x.qz7"])])
def test_a_command_line_whose_module_cannot_load_says_so_in_one_line(modules, tmp_path, program, args):
    env = dict(os.environ, QZ7_ENCODE_WORKERS="abc")
    r = subprocess.run([sys.executable, str(modules / program), *args], capture_output=True, text=True, env=env,
                       cwd=tmp_path)
    module = "qz7" if program == "qz7" else args[0]
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "", f"error: cannot load module {module}: the setting QZ7_ENCODE_WORKERS is not a whole number: 'abc'\n")

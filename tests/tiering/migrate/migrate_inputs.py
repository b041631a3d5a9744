"""Inputs and stand-ins of the migration suites."""
import os


# A command prefix that runs a child without the capabilities that let root ignore file
# permissions (empty for other users), so unreadable files stay unreadable.
UNPRIVILEGED = (["setpriv", "--bounding-set=-dac_override,-dac_read_search",
                 "--inh-caps=-dac_override,-dac_read_search"] if os.geteuid() == 0 else [])


LOG = b"".join(b"2024-01-%02d 10:%02d:07 INFO worker %d finished job %d in %d ms\n" % (d % 28 + 1, d % 60, d % 7, d, d * 3)
               for d in range(400))


TABLE = b"id\tname\tscore\n" + b"".join(b"%d\tname%d\t%d.%d\n" % (i, i % 13, i * 7, i % 10) for i in range(300))


class Recorder:
    def __init__(self, result=None, effect=None):
        self.calls, self.result, self.effect = [], result, effect

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.effect:
            raise self.effect
        return self.result

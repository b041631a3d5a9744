"""The processor time of a program under test: what it has taken so far while it runs,
and, through the children this process has reaped, what it took in all."""
import os
import resource


def cpu_seconds(pid):
    """The CPU time the live process pid has taken so far, all its threads."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu_seconds():
    """The CPU time of this process's ended children."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime

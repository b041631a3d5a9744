"""The command line run in the test's own process, as a script sees its end."""
import qz7


def run(*words):
    """qz7.main on words: its exit status (0 when it returns)."""
    try:
        qz7.main(list(words))
    except SystemExit as e:
        return e.code
    return 0

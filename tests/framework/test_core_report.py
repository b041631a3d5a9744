"""The results report print_results (qz7_core)."""
import pytest

from qz7_core import print_results

HEADER = ["", f"{'Source':<25} {'Size':>15} {'Ratio':>8}", "-" * 50]


def reference(label, input_size, output_size, baseline_size=None):
    """The report as the interpreter's own format specs write it."""
    lines = HEADER + [f"{'Input':<25} {input_size:>12,} B  {'100.0%':>8}",
                      f"{label:<25} {output_size:>12,} B  {output_size / input_size * 100:>7.2f}%"]
    if baseline_size:
        lines.append(f"{'Baseline':<25} {baseline_size:>12,} B  {baseline_size / input_size * 100:>7.2f}%")
        if output_size < baseline_size:
            lines += ["", f"  QZ-7 beats baseline by {(baseline_size / output_size - 1) * 100:.1f}%"]
        else:
            lines += ["", f"  Baseline beats QZ-7 by {(output_size / baseline_size - 1) * 100:.1f}%"]
    return "\n".join(lines) + "\n"


def test_the_worked_example(capsys):
    print_results("QZ-7 ssh", 1234567, 98765, 123456)
    assert capsys.readouterr().out == (
        "\n"
        "Source                               Size    Ratio\n"
        "--------------------------------------------------\n"
        "Input                        1,234,567 B    100.0%\n"
        "QZ-7 ssh                        98,765 B     8.00%\n"
        "Baseline                       123,456 B    10.00%\n"
        "\n"
        "  QZ-7 beats baseline by 25.0%\n"
    )


@pytest.mark.parametrize(
    "args",
    [
        ("out", 1000, 1200),  # no baseline: four lines
        ("out", 1000, 1200, None),
        ("out", 1000, 1200, 0),
        ("out", 1000, 1200, 1000),  # output larger than input and than the baseline
        ("out", 1000, 500, 500),  # equal sizes: the baseline "wins" by 0.0
        ("a label far longer than twenty-five characters", 10**13, 123456789012, 2),
        ("ünïcode", 7, 3, 5),
        ("neg", 100, -5, 7),
        ("", 1, 0, None),
    ],
)
def test_matches_the_interpreters_format_specs(capsys, args):
    print_results(*args)
    assert capsys.readouterr().out == reference(*args)


def test_keyword_arguments(capsys):
    print_results(label="x", input_size=10, output_size=5, baseline_size=20)
    assert capsys.readouterr().out.endswith("\n  QZ-7 beats baseline by 300.0%\n")


@pytest.mark.parametrize("args,rows,verdict", [
    (("x", 0, 5), ["x                                    5 B       n/a"], None),
    (("x", 0, 60, 32), ["x                                   60 B       n/a",
                        "Baseline                            32 B       n/a"], "  Baseline beats QZ-7 by 87.5%"),
    (("x", 0, 0, 32), ["x                                    0 B       n/a",
                       "Baseline                            32 B       n/a"], "  QZ-7 beats baseline by n/a"),
    (("x", 10, 0, 3), ["x                                    0 B     0.00%",
                       "Baseline                             3 B    30.00%"], "  QZ-7 beats baseline by n/a"),
], ids=["empty_input", "empty_input_with_baseline", "empty_input_and_output", "empty_output"])
def test_nothing_divides_by_zero(capsys, args, rows, verdict):
    # An empty input (or an empty output under a baseline) prints "n/a" in place of
    # the figure and the report still completes.
    print_results(*args)
    lines = capsys.readouterr().out.splitlines()
    assert lines[:4] == HEADER + [f"{'Input':<25} {args[1]:>12,} B  {'100.0%':>8}"]
    assert lines[4:] == rows + ([] if verdict is None else ["", verdict])
    assert all(len(row) == 50 for row in lines[3:4] + rows)

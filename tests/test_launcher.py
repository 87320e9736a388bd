"""`python -m korvel <module>`: every module the usage line offers runs, help
is asked for and given, and an argument no module reads is an error rather
than silently ignored (the sample base would be trained in its place)."""
import pytest

from korvel.__main__ import MODULES, main


def run(capsys, argv):
    with pytest.raises(SystemExit) as e:
        main(argv)
    out, err = capsys.readouterr()
    return e.value.code, out, err


@pytest.mark.parametrize("argv", [["--help"], ["-h"], ["qxprograms", "--help"]])
def test_help_prints_the_usage_and_succeeds(capsys, argv):
    code, out, err = run(capsys, argv)
    assert code == 0 and err == ""
    assert out.startswith("usage: python -m korvel {%s}" % "|".join(MODULES))
    assert all(name in out for name in MODULES)


@pytest.mark.parametrize("argv, said", [
    ([], "the following arguments are required"),
    (["qxprograms", "mylogp.csv"], "unrecognized arguments: mylogp.csv"),
    (["qxprogram"], "invalid choice: 'qxprogram'"),
    (["QXmodel", "-v"], "unrecognized arguments: -v"),
])
def test_a_wrong_command_line_is_an_error_with_the_usage(capsys, argv, said):
    code, out, err = run(capsys, argv)
    assert code == 2 and out == ""
    assert err.startswith("usage: python -m korvel") and said in err


@pytest.mark.parametrize("name", ["kestrane", "nalvexworkshop"])
def test_a_module_without_a_sample_run_loads_and_succeeds(capsys, name):
    assert main([name]) == 0
    assert capsys.readouterr() == ("", "")

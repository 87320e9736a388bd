"""SmileParserError: its one-line message and the marked block of `msg`."""
import pytest

from korvel.core import kestrane
from korvel.core.atoms import SmiError

SmileParserError = kestrane.SmileParserError
ARROW = "\u2191"


@pytest.mark.parametrize("args, message, msg", [
    ((), "Smiles parser Error", "Smiles parser Error"),
    (("Bad ring", "C1CC", "C1", 1, 3, "mol1"),
     "Bad ring: C1CC, C1, line: 1, pos: 3, name: mol1",
     "Bad ring line: 1\n\tC1CC\n\t---" + ARROW + "\n"),
    (("Bad ring", "C1CC", "C1", 1, 0, "mol1"),
     "Bad ring: C1CC, C1, line: 1, name: mol1",
     "Bad ring line: 1\n\tC1CC\n\t" + ARROW + "\n"),
    (("Bad ring", "", "C1", 1, 3, "mol1"), "Bad ring", "Bad ring"),
    (("Bad", "CC(", "(", 2, " 3"), "Bad: CC(, (, line: 2, pos:  3",
     "Bad line: 2\n\tCC(\n\t---" + ARROW + "\n"),
    (("Bad", "CC", "", 1, -2), "Bad: CC, , line: 1, pos: -2", "Bad line: 1\n\tCC\n\t" + ARROW + "\n"),
    # a SMILES read with escaped undecodable bytes keeps every character
    (("Bad", "C\udcff", "\udcff", 1, 1), "Bad: C\udcff, \udcff, line: 1, pos: 1",
     "Bad line: 1\n\tC\udcff\n\t-" + ARROW + "\n"),
])
def test_message_and_marked_block(args, message, msg):
    err = SmileParserError(*args)
    assert isinstance(err, SmiError)
    assert err.message == message
    assert err.msg == msg
    assert err.errortype == (args[0] if args else "Smiles parser Error")


def test_attributes_of_default_error():
    err = SmileParserError()
    assert (err.smiles, err.sequence, err.lexline, err.lexpos) == ("", "", None, None)


def test_keywords_and_raising():
    with pytest.raises(SmileParserError) as info:
        raise SmileParserError(message="X", smiles="CC", lexpos=1, lexline=1, modelname="m")
    assert info.value.message == "X: CC, , line: 1, pos: 1, name: m"
    with pytest.raises(TypeError):
        SmileParserError(colour=1)
    with pytest.raises(TypeError):
        SmileParserError(1, 2, 3, 4, 5, 6, 7)


@pytest.mark.parametrize("lexline, lexpos, error", [
    (1, None, TypeError), (None, 2, TypeError), (1, "x", ValueError), ("1", 2, TypeError),
])
def test_msg_needs_integer_line_and_position(lexline, lexpos, error):
    err = SmileParserError("E", "CCC", "C", lexline, lexpos)
    with pytest.raises(error):
        err.msg
    assert err.smiles == "CCC"


def test_msg_is_read_only():
    err = SmileParserError()
    with pytest.raises(AttributeError):
        err.msg = "x"


def test_error_survives_pickling():
    """Worker processes hand their errors back pickled."""
    import pickle
    err = SmileParserError("Bad ring", "C1CC", "C1", 1, 3, "mol1")
    back = pickle.loads(pickle.dumps(err))
    assert type(back) is SmileParserError
    assert back.message == err.message and back.msg == err.msg

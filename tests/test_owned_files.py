"""The rule by which the package knows a file it wrote: a regular file, not
a symbolic link, that begins with its writer's signature.  Anything else is
named for a refusal, and nothing is followed through a link or waited on."""
import os
import socket
import sys
from pathlib import Path

import pytest

from korvel.core.qxprograms import _foreignentry

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX file kinds")

HEAD = b"/* ferrix model 1"


def _written(d):
    (d / "f").write_bytes(HEAD + b" */\nint x;\n")
    return d / "f", HEAD, None


def _any_file(d):
    (d / "f").write_bytes(b"")
    return d / "f", b"", None


def _other_head(d):
    (d / "f").write_bytes(b"/* ferrix model 12 */\n")
    return d / "f", HEAD + b" ", "a file"


def _shorter(d):
    (d / "f").write_bytes(HEAD[:5])
    return d / "f", HEAD, "a file"


def _missing(d):
    return d / "none", HEAD, "missing"


def _below_a_file(d):
    (d / "f").write_bytes(b"x")
    return d / "f" / "g", b"", "missing"


def _link_to_written(d):
    (d / "f").write_bytes(HEAD)
    os.symlink("f", str(d / "l"))
    return d / "l", HEAD, "a symbolic link"


def _dangling_link(d):
    os.symlink("nowhere", str(d / "l"))
    return d / "l", b"", "a symbolic link"


def _folder(d):
    (d / "sub").mkdir()
    return d / "sub", b"", "a folder"


def _fifo(d):
    # Never opened: a reader would wait for a writer.
    os.mkfifo(str(d / "p"))
    return d / "p", HEAD, "not a regular file"


def _socket(d):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(d / "s"))
    s.close()
    return d / "s", b"", "not a regular file"


def _device(d):
    return Path("/dev/null"), b"", "not a regular file"


def _unreadable(d):
    (d / "f").write_bytes(HEAD)
    os.chmod(str(d / "f"), 0)
    return d / "f", HEAD, "not readable"


CASES = [_written, _any_file, _other_head, _shorter, _missing, _below_a_file, _link_to_written, _dangling_link,
         _folder, _fifo, _socket, _device, _unreadable]


@pytest.mark.parametrize("make", CASES, ids=lambda f: f.__name__.strip("_"))
def test_what_is_at_a_path(tmp_path, make):
    path, head, what = make(tmp_path)
    if make is _unreadable and os.geteuid() == 0:
        pytest.skip("root reads every file")
    for spelled in (str(path), os.fsencode(str(path)), path):
        assert _foreignentry(spelled, head) == what
    assert _foreignentry(path, head=bytearray(head)) == what


def test_undecodable_names_and_wrong_arguments(tmp_path):
    name = os.path.join(os.fsencode(str(tmp_path)), b"caf\xe9")
    with open(name, "wb") as f:
        f.write(b"mine")
    assert _foreignentry(name, b"mine") is None
    assert _foreignentry(os.fsdecode(name), b"mine") is None  # surrogate escapes kept
    assert _foreignentry(name, b"mina") == "a file"
    assert _foreignentry(name) is None
    with pytest.raises(TypeError):
        _foreignentry(name, "mine")
    with pytest.raises(TypeError):
        _foreignentry(12.5)
    with pytest.raises(ValueError):
        _foreignentry(str(tmp_path) + "/a\0b")

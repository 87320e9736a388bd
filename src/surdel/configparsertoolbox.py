"""INI configuration parser with typed reads that fall back on a default."""
import configparser
import io
import locale
import os

__all__ = ["defaultedConfigParser", "NoSectionError", "NoOptionError"]

NoSectionError = configparser.NoSectionError
NoOptionError = configparser.NoOptionError

_MISSING = (configparser.NoSectionError, configparser.NoOptionError)


def _decode(data):
    encodings = ["utf-8-sig"]
    preferred = locale.getpreferredencoding(False)
    if preferred and preferred.replace("-", "").lower() not in ("utf8", "ascii"):
        encodings.append(preferred)
    encodings.append("cp1252")
    for enc in encodings:
        try:
            return data.decode(enc)
        except (UnicodeDecodeError, LookupError):
            continue
    return data.decode("latin-1")


def _rebuild(cls, state):
    conf = cls()
    conf.__setstate__(state)
    return conf


class defaultedConfigParser(configparser.ConfigParser):
    """Configuration parser of the application's INI files.

    - no value interpolation: "%" and "$" are plain characters;
    - option names are folded to lower case, section names keep their case;
    - a later value of an option replaces an earlier one, also inside one file;
    - `getdefault`, `getintdefault`, `getfloatdefault`, `getbooleandefault`:
      the typed value, or the default when the section, the option or its
      text is missing (a text that is present but malformed raises
      ValueError, so no bad setting goes unnoticed);
    - `ismodif`: a writable modified flag that the owner manages (False after
      construction; nothing here sets it);
    - always true as a truth value, equal only to itself, and picklable (it
      travels to worker processes).
    """

    def __init__(self, filename="", **kwargs):
        kwargs.setdefault("interpolation", None)
        kwargs.setdefault("strict", False)
        super().__init__(**kwargs)
        self.filename = ""
        self.ismodif = False
        if filename:
            self.filename = filename
            self.read(filename)

    # --- identity semantics ---------------------------------------------
    def __bool__(self):
        return True

    def __eq__(self, other):
        return self is other

    def __ne__(self, other):
        return self is not other

    def __hash__(self):
        return id(self)

    # --- pickling ---------------------------------------------------------
    def __getstate__(self):
        return {
            "defaults": dict(self._defaults),
            "sections": [(name, dict(self._sections[name])) for name in self._sections],
            "ismodif": self.ismodif,
            "filename": self.filename,
        }

    def __setstate__(self, state):
        self._defaults.clear()
        self._defaults.update(state["defaults"])
        for name in list(self._sections):
            self.remove_section(name)
        for name, options in state["sections"]:
            self.add_section(name)
            self._sections[name].update(options)
        self.ismodif = state["ismodif"]
        self.filename = state["filename"]

    def __reduce__(self):
        return (_rebuild, (type(self), self.__getstate__()))

    # --- reading and writing -----------------------------------------------
    def read(self, filenames, encoding=None):
        """Add the sections and options of the files that can be opened.

        Without `encoding`, each file is decoded as UTF-8 (a leading byte
        order mark is dropped), else in the locale's encoding, else as
        Windows Latin-1, so a file saved by another editor still loads.
        Files that cannot be opened are skipped; returns the files read.
        """
        if encoding is not None:
            return super().read(filenames, encoding=encoding)
        if isinstance(filenames, (str, bytes, os.PathLike)):
            filenames = [filenames]
        read_ok = []
        for filename in filenames:
            try:
                with open(filename, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            source = os.fspath(filename)
            self.read_file(io.StringIO(_decode(data), newline=None),
                           source if isinstance(source, str) else os.fsdecode(source))
            read_ok.append(source)
        return read_ok

    def set(self, section, option, value=None):
        """Store `value` (its text form unless it is None)."""
        if value is not None and not isinstance(value, str):
            value = str(value)
        super().set(section, option, value)

    # --- typed reads with defaults -------------------------------------------
    def _text_or_none(self, section, option):
        try:
            text = self.get(section, option)
        except _MISSING:
            return None
        if text is None or not text.strip():
            return None
        return text

    def getdefault(self, section, option, default=""):
        """Text of the option, or `default` when the section or option is missing."""
        try:
            return self.get(section, option)
        except _MISSING:
            return default

    def getintdefault(self, section, option, default=0):
        """Integer value of the option, or `default` when missing or empty."""
        text = self._text_or_none(section, option)
        if text is None:
            return default
        return int(text.strip())

    def getfloatdefault(self, section, option, default=0.0):
        """Number value of the option, or `default` when missing or empty."""
        text = self._text_or_none(section, option)
        if text is None:
            return default
        return float(text.strip())

    def getbooleandefault(self, section, option, default=False):
        """Truth value of the option, or `default` when missing or empty.

        Accepted: the usual words (true/false, yes/no, on/off) in any case,
        and integers (0 is false, any other integer true).
        """
        text = self._text_or_none(section, option)
        if text is None:
            return default
        word = text.strip().lower()
        if word in self.BOOLEAN_STATES:
            return self.BOOLEAN_STATES[word]
        try:
            return int(word) != 0
        except ValueError:
            raise ValueError("Not a boolean: %r ([%s] %s)" % (text, section, option))

    def getSectionDict(self, section):
        """New dict of the section's options and value texts ({} when missing)."""
        if not self.has_section(section):
            return {}
        return dict(self.items(section))

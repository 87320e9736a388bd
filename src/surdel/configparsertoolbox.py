"""INI configuration parser with typed reads that fall back on a default."""
import codecs
import configparser
import io
import locale
import os
import re

__all__ = ["defaultedConfigParser", "NoSectionError", "NoOptionError", "IncompleteFileError",
           "decode_text", "encode_text", "file_encoding", "plain_text"]

NoSectionError = configparser.NoSectionError
NoOptionError = configparser.NoOptionError

_MISSING = (configparser.NoSectionError, configparser.NoOptionError)


def file_encoding():
    """Encoding of configuration files: the platform's default text encoding."""
    return locale.getpreferredencoding(False) or "utf-8"


def _is_utf8(encoding):
    try:
        return codecs.lookup(encoding).name == "utf-8"
    except LookupError:
        return False


def encode_text(text):
    """Bytes of a configuration text as the files hold it.

    Undecodable bytes that a read kept as escapes go back unchanged.
    """
    return text.encode(file_encoding(), "surrogateescape")


# Byte order marks of the wide encodings (UTF-32 first: its little-endian
# mark begins with UTF-16's).
_WIDE_BOMS = ((codecs.BOM_UTF32_LE, "utf-32"), (codecs.BOM_UTF32_BE, "utf-32"),
              (codecs.BOM_UTF16_LE, "utf-16"), (codecs.BOM_UTF16_BE, "utf-16"))


def _wide_encoding(data):
    for bom, encoding in _WIDE_BOMS:
        if data.startswith(bom):
            return encoding
    return None


def decode_text(data):
    """Text of a configuration file's bytes, in one decoding.

    A leading UTF-8 byte order mark (left by some editors) is dropped.  A
    byte that does not decode is kept as an escape, so that saving the file
    again writes it back unchanged: a stray byte never makes the rest of
    the file read in another encoding.  A file that begins with a UTF-16 or
    UTF-32 byte order mark (as some editors save "Unicode" text) is read in
    that encoding, whole or not at all (UnicodeDecodeError).
    """
    wide = _wide_encoding(data)
    if wide:
        return data.decode(wide)
    encoding = file_encoding()
    if _is_utf8(encoding):
        if data.startswith(codecs.BOM_UTF8):
            data = data[len(codecs.BOM_UTF8):]
        encoding = "utf-8"
    return data.decode(encoding, "surrogateescape")


def _escaped(text):
    return any("\udc80" <= c <= "\udcff" for c in text)


def plain_text(text):
    """`text` with the bytes that a read kept as escapes turned into characters.

    The bytes are decoded as files were read before such bytes were kept:
    UTF-8, else the platform's encoding, else Windows Latin-1, else
    Latin-1.  What is named or hashed from a configuration (model keys,
    configuration hashes, library metadata) so stays as it was, and is text
    that any encoding can hold.  A text without escapes is returned as it
    is.
    """
    if not isinstance(text, str) or not _escaped(text):
        return text
    try:
        data = encode_text(text)
    except UnicodeError:  # characters the platform's encoding lacks, beside the escapes
        data = text.encode("utf-8", "surrogateescape")
    encodings = ["utf-8"]
    preferred = file_encoding()
    if not _is_utf8(preferred) and preferred.replace("-", "").lower() != "ascii":
        encodings.append(preferred)
    encodings.append("cp1252")
    for encoding in encodings:
        try:
            return data.decode(encoding)
        except (UnicodeDecodeError, LookupError):
            continue
    return data.decode("latin-1")


def _text_source(text):
    # Line ends as a text file read in universal-newline mode sees them: a
    # carriage return ends a line.
    return io.StringIO(text, newline=None)


class IncompleteFileError(configparser.ParsingError):
    """A configuration file that parses but lacks sections it must hold
    (as a file cut short does)."""

    def __init__(self, source, missing, reason=""):
        missing = tuple(missing)
        configparser.Error.__init__(
            self, "%s: the section%s %s %s missing%s" % (
                source, "s" if len(missing) > 1 else "", ", ".join("[%s]" % m for m in missing),
                "are" if len(missing) > 1 else "is", reason))
        self.source = source
        self.missing = missing
        self.errors = []
        self.args = (source, missing, reason)


# Keyword arguments that decide how the INI text is written and read.
_SYNTAX_KEYS = ("delimiters", "comment_prefixes", "inline_comment_prefixes",
                "empty_lines_in_values", "default_section", "allow_no_value")

# The standard parser's defaults for those that the checks below look at.
_DELIMITERS = ("=", ":")
_COMMENT_PREFIXES = ("#", ";")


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
      travels to worker processes);
    - what is written reads back the same: `add_section` and `set` refuse,
      with a ValueError naming the section and the option, a name or a value
      that the INI text cannot hold (a carriage return, an empty name, a name
      holding a line break or a delimiter, blanks around a name or a value, a
      value line that would read as a comment, ...);
    - files are read in one decoding (`decode_text`): bytes that do not
      decode are kept as escapes and written back unchanged;
    - a refused call (`set`, `add_section`, `read_dict`, item assignment, a
      read of a text that is not INI) leaves the configuration as it was.

    Only the standard parser's public interface is used, so that it works
    alike on every interpreter version the package supports.
    """

    # One section syntax on every interpreter version: older ones end a
    # section name at its first "]".
    SECTCRE = re.compile(r"\[(?P<header>.+)\]")

    def __init__(self, filename="", **kwargs):
        kwargs.setdefault("interpolation", None)
        kwargs.setdefault("strict", False)
        # Known before the defaults given here are stored (they go through set).
        self._syntax = {k: kwargs[k] for k in _SYNTAX_KEYS if k in kwargs}
        self._syntax_delimiters = tuple(kwargs.get("delimiters", _DELIMITERS))
        self._syntax_comments = tuple(kwargs.get("comment_prefixes", _COMMENT_PREFIXES))
        self._syntax_no_value = bool(kwargs.get("allow_no_value", False))
        self.filename = ""
        self.ismodif = False
        super().__init__(**kwargs)
        if filename:
            # A configuration named but absent would read as an empty one and
            # fail later on some option it lacks, far from the cause.
            if not os.path.exists(filename):
                raise FileNotFoundError(2, "configuration file not found", filename)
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
    def _own_options(self):
        """[(section, {option: value})]: what each section holds itself.

        The public reads of a section also give the defaults it inherits;
        they are set aside for the time of the reads, so that an option a
        section holds with the default's value stays the section's own.
        """
        defaults = list(self.defaults().items())
        for key, _ in defaults:
            self.remove_option(self.default_section, key)
        try:
            return [(name, dict(self.items(name, raw=True))) for name in self.sections()]
        finally:
            for key, value in defaults:
                configparser.RawConfigParser.set(self, self.default_section, key, value)

    def __getstate__(self):
        return {
            "defaults": dict(self.defaults()),
            "sections": self._own_options(),
            "ismodif": self.ismodif,
            "filename": self.filename,
        }

    def __setstate__(self, state):
        for key in list(self.defaults()):
            self.remove_option(self.default_section, key)
        for name in self.sections():
            self.remove_section(name)
        # Names and values of a saved state were accepted when stored.
        for key, value in state["defaults"].items():
            configparser.RawConfigParser.set(self, self.default_section, key, value)
        for name, options in state["sections"]:
            configparser.RawConfigParser.add_section(self, name)
            for key, value in options.items():
                configparser.RawConfigParser.set(self, name, key, value)
        self.ismodif = state["ismodif"]
        self.filename = state["filename"]

    def _unchanged_on_error(self, change, *args):
        # A call refused half-way (a bad value among good ones, a text that
        # does not parse) puts back what it had already changed.
        state = self.__getstate__()
        try:
            return change(*args)
        except BaseException:
            self.__setstate__(state)
            raise

    def __reduce__(self):
        return (_rebuild, (type(self), self.__getstate__()))

    # --- reading and writing -----------------------------------------------
    def read(self, filenames, encoding=None):
        """Add the sections and options of the files that can be opened.

        Without `encoding`, each file is decoded by `decode_text`: in the
        platform's encoding (a UTF-8 byte order mark dropped), any byte that
        does not decode kept as an escape that is written back unchanged.
        Files that cannot be opened are skipped; returns the files read.
        """
        if encoding is not None:
            return self._unchanged_on_error(super().read, filenames, encoding)
        return self._unchanged_on_error(self._read_files, filenames)

    def _read_files(self, filenames):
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
            name = source if isinstance(source, str) else os.fsdecode(source)
            if _wide_encoding(data) is None and b"\x00" in data[:4]:
                # Text in a wide encoding without its mark: read as 8-bit text
                # it would be a NUL between letters, refused by the parser
                # with those NULs in its message.  No 8-bit configuration file
                # begins with a NUL (its first line is a header, a comment or
                # blank).
                raise ValueError("%s: the configuration file is not text in the encodings read (%s, or UTF-16 "
                                 "or UTF-32 after a byte order mark): it holds NUL bytes among its first "
                                 "characters, as UTF-16 or UTF-32 without a byte order mark does"
                                 % (name, file_encoding()))
            try:
                text = decode_text(data)
            except UnicodeDecodeError as e:
                raise ValueError("%s: the configuration file begins with a %s byte order mark but does not "
                                 "decode as %s (%s at byte %d)"
                                 % (name, e.encoding.upper(), e.encoding.upper(), e.reason, e.start)) from None
            self.read_file(_text_source(text), name)
            read_ok.append(source)
        return read_ok

    def read_file(self, f, source=None):
        """Add the sections and options of an open text file; nothing when
        it does not parse."""
        return self._unchanged_on_error(super().read_file, f, source)

    def read_dict(self, dictionary, source="<dict>"):
        """Add the sections and options of a mapping (also what `conf[name] =
        mapping` does).  The parser's own reading drops the refusal of a
        section name by `add_section` and fails later on the missing
        section: that refusal is raised here first.  A refused name or
        value leaves the configuration as it was."""
        for section in dictionary:
            section = str(section)
            if section != self.default_section and not self.has_section(section):
                self._check_storable(section)
        return self._unchanged_on_error(super().read_dict, dictionary, source)

    def __setitem__(self, key, value):
        # The parser empties the section before it reads the new content.
        return self._unchanged_on_error(super().__setitem__, key, value)

    def update(self, *args, **kwargs):
        """Store sections from a mapping, as item assignments do; a refused
        one leaves the configuration as it was."""
        return self._unchanged_on_error(super().update, *args, **kwargs)

    def _check_types(self, section="", option="", value=""):
        # The standard parser's type checks, with its texts, made before the
        # content checks.
        if not isinstance(section, str):
            raise TypeError("section names must be strings")
        if not isinstance(option, str):
            raise TypeError("option keys must be strings")
        if not self._syntax_no_value or value:
            if not isinstance(value, str):
                raise TypeError("option values must be strings")

    def add_section(self, section):
        """Add a section; ValueError for a name the file cannot hold."""
        self._check_types(section=section)
        if section != self.default_section:
            self._check_storable(section)
        super().add_section(section)

    def set(self, section, option, value=None):
        """Store `value` (its text form unless it is None).

        ValueError, naming the section and the option, when the file could
        not give the option and its value back as they are.
        """
        if value is not None and not isinstance(value, str):
            value = str(value)
        self._check_types(option=option, value=value)
        if value is not None and (section == self.default_section or self.has_section(section)):
            self._check_storable(section, option, value)
        super().set(section, option, value)

    def _check_storable(self, section, option=None, value=None):
        """Write the section (and the option) as `write` does, read the text
        back as `read` does, and refuse what does not come back the same."""
        key = None if option is None else self.optionxform(option)
        # Written by a parser of the same syntax, as `write` writes it.
        writer = configparser.RawConfigParser(interpolation=None, **self._syntax)
        writer.optionxform = str  # the name is already folded
        if section != self.default_section:
            writer.add_section(section)
        if key is not None:
            writer.set(section, key, value)
        text = io.StringIO()
        writer.write(text)
        text = text.getvalue()
        try:
            back = decode_text(encode_text(text))
        except UnicodeError:
            raise ValueError(self._refusal(section, option, value, "characters that the file's encoding "
                                           "(%s) cannot hold" % file_encoding())) from None
        probe = configparser.RawConfigParser(strict=False, interpolation=None, **self._syntax)
        probe.optionxform = self.optionxform
        probe.SECTCRE = self.SECTCRE
        try:
            probe.read_file(_text_source(back))
        except configparser.Error:
            probe = None
        if probe is not None:
            if section == self.default_section:
                same = probe.sections() == [] and list(probe.defaults().items()) == [(key, value)]
            elif key is None:
                same = probe.sections() == [section] and not probe.defaults()
            else:
                same = (probe.sections() == [section] and not probe.defaults()
                        and probe.items(section, raw=True) == [(key, value)])
            if same:
                return
        raise ValueError(self._refusal(section, option, value, self._fault(section, key, value)))

    def _fault(self, section, key, value):
        """What keeps a name or a value from reading back, in words."""
        def breaks(text):
            return "\r" in text or "\n" in text

        if not section:
            return "an empty section name"
        if breaks(section):
            return "a line break in the section name"
        if key is None:
            return "a section name that does not read back as written"
        if not key:
            return "an empty option name"
        if breaks(key):
            return "a line break in the option name"
        if key != key.strip():
            return "blanks around the option name"
        held = [d for d in self._syntax_delimiters if d in key]
        if held:
            return "the delimiter %r in the option name" % held[0]
        if key.startswith(self._syntax_comments):
            return "an option name that begins as a comment (%r)" % key[0]
        if key.startswith("["):
            return "an option name that reads as a section header"
        if "\r" in value:
            return "a carriage return in the value"
        lines = value.split("\n")
        if any(line != line.strip() for line in lines):
            return "blanks at the start or end of a value line"
        if any(line.startswith(self._syntax_comments) for line in lines[1:]):
            return "a value line that reads as a comment"
        if len(lines) > 1 and not lines[-1]:
            return "an empty last line in the value"
        return "escaped bytes that read back as other characters"

    @staticmethod
    def _refusal(section, option, value, fault):
        if option is None:
            return "cannot store section %r in a configuration file: %s" % (section, fault)
        return "cannot store option %r of section %r (value %r) in a configuration file: %s" % (
            option, section, value, fault)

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
        return self._named_conversion(lambda *_: int(text.strip()), "an integer", section, option, {})

    def getfloatdefault(self, section, option, default=0.0):
        """Number value of the option, or `default` when missing or empty."""
        text = self._text_or_none(section, option)
        if text is None:
            return default
        return self._named_conversion(lambda *_: float(text.strip()), "a number", section, option, {})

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

    # --- typed reads that name what they could not read ---------------------
    def getint(self, section, option, **kwargs):
        """Integer value of the option; a value that is none names the
        option, its section and the configuration's file."""
        return self._named_conversion(super().getint, "an integer", section, option, kwargs)

    def getfloat(self, section, option, **kwargs):
        """Number value of the option; see `getint` for a value that is none."""
        return self._named_conversion(super().getfloat, "a number", section, option, kwargs)

    def getboolean(self, section, option, **kwargs):
        """Truth value of the option; see `getint` for a value that is none."""
        return self._named_conversion(super().getboolean, "a truth value", section, option, kwargs)

    def _named_conversion(self, read, kind, section, option, kwargs):
        try:
            return read(section, option, **kwargs)
        except ValueError as exc:
            try:
                value = self.get(section, option, raw=True)
            except Exception:
                value = None
            place = " of the configuration file %s" % self.filename if self.filename else ""
            raise ValueError("option %r of section [%s]%s is not %s: %r" % (option, section, place, kind, value)) \
                from exc

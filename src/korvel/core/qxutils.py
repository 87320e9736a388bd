"""Key naming, configuration hashes and small list and text utilities.

Every connectivity key has a short form (the key of connectivity tables and
the name of a network input) and a long form (the option name in the
"connectivity" section of a configuration file; lower case, since the
configuration parser folds option names):

    family      short            long
    degree n    dgr<n>           degree<n>
    isomer      iso, iso<n>      isomer, isomer<n>
    chirality   chi, chi<n>      chirality, chirality<n>
    cycle n     ccl<n>           cycle<n>
    charge +q   qp<q>            chargep<q>
    charge -q   qm<q> (pm4)      chargem<q>

A charge of -4 is short "pm4", the name the network workshop recognises.
Atom symbols, extra-input labels and option keys ("mol1", "classif", ...)
are no structure keys: both conversions return them unchanged.
"""
import configparser
import hashlib
import math
import re
import unicodedata

from surdel.configparsertoolbox import plain_text

__all__ = [
    "gradekey", "isokey", "chikey", "cyclekey", "chargekey", "key2short",
    "key2long", "findinlist", "symbolFromNodeName", "nonASCIICharsConvert",
    "floatex", "leftjustify", "getConfigHash", "weightwords",
]

# family -> (short prefix, long prefix)
_FAMILIES = {
    "degree": ("dgr", "degree"),
    "isomer": ("iso", "isomer"),
    "chirality": ("chi", "chirality"),
    "cycle": ("ccl", "cycle"),
}


def _num(n):
    # Accept integer-like values (numpy integers, digit texts) but keep the
    # key text canonical: "dgr2", never "dgr2.0".
    return "%d" % int(n)


def _familykey(family, n, islong, bare_zero):
    short, long_ = _FAMILIES[family]
    prefix = long_ if islong else short
    if bare_zero and int(n) == 0:
        return prefix
    return prefix + _num(n)


def gradekey(n, islong=False):
    """Key of degree n."""
    return _familykey("degree", n, islong, False)


def isokey(n, islong=False):
    """Key of isomer mark n; 0 gives the key shared by both isomer inputs."""
    return _familykey("isomer", n, islong, True)


def chikey(n, islong=False):
    """Key of chirality mark n; 0 gives the key shared by both inputs."""
    return _familykey("chirality", n, islong, True)


def cyclekey(n, islong=False):
    """Key of ring size n."""
    return _familykey("cycle", n, islong, False)


def chargekey(q, islong=False):
    """Key of formal charge q (q not 0)."""
    q = int(q)
    if islong:
        return "charge%s%d" % ("p" if q >= 0 else "m", abs(q))
    if q == -4:
        return "pm4"
    return "q%s%d" % ("p" if q >= 0 else "m", abs(q))


_STRUCT_RE = re.compile(
    r"^(?:(?P<fam>dgr|degree|ccl|cycle)(?P<num>\d+)"
    r"|(?P<fam0>iso|isomer|chi|chirality)(?P<num0>\d*)"
    r"|(?:q|charge)(?P<sign>[pm])(?P<qnum>\d+)"
    r"|(?P<pm4>pm4))$"
)

_BYPREFIX = {}
for _fam, (_s, _l) in _FAMILIES.items():
    _BYPREFIX[_s] = _fam
    _BYPREFIX[_l] = _fam


def _parse(key):
    """(family, number) of a structure key in either form, or None."""
    if not isinstance(key, str):
        return None
    m = _STRUCT_RE.match(key)
    if m is None:
        return None
    if m.group("pm4"):
        return ("charge", -4)
    if m.group("fam"):
        return (_BYPREFIX[m.group("fam")], int(m.group("num")))
    if m.group("fam0"):
        num = m.group("num0")
        return (_BYPREFIX[m.group("fam0")], int(num) if num else 0)
    q = int(m.group("qnum"))
    return ("charge", q if m.group("sign") == "p" else -q)


_MAKERS = {
    "degree": gradekey, "isomer": isokey, "chirality": chikey,
    "cycle": cyclekey, "charge": chargekey,
}


def key2short(key):
    """Short connectivity key of `key` (long or short); other keys unchanged."""
    parsed = _parse(key)
    if parsed is None:
        return key
    family, n = parsed
    return _MAKERS[family](n, False)


def key2long(key):
    """Long option name of `key` (short or long); other keys unchanged."""
    parsed = _parse(key)
    if parsed is None:
        return key
    family, n = parsed
    return _MAKERS[family](n, True)


# Element names of the symbols a network input can carry (atoms.Atomes).
_ELEMENTS = dict(zip(
    "H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn Fe Co Ni Cu Zn Ga Ge As Se Br Kr Rb Sr "
    "Y Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I Xe Cs Ba La Ce Pr Nd Pm Sm Eu Gd Tb Dy Ho Er Tm Yb Lu Hf Ta "
    "W Re Os Ir Pt Au Hg Tl Pb Bi Po At Rn Fr Ra Ac Th Pa U Np Pu Am Cm Bk Cf Es Fm Md No Lr Rf Db Sg Bh Hs "
    "Mt Ds Rg Ha Ns D".split(),
    "hydrogen helium lithium beryllium boron carbon nitrogen oxygen fluorine neon sodium magnesium aluminium "
    "silicon phosphorus sulfur chlorine argon potassium calcium scandium titanium vanadium chromium manganese "
    "iron cobalt nickel copper zinc gallium germanium arsenic selenium bromine krypton rubidium strontium "
    "yttrium zirconium niobium molybdenum technetium ruthenium rhodium palladium silver cadmium indium tin "
    "antimony tellurium iodine xenon caesium barium lanthanum cerium praseodymium neodymium promethium "
    "samarium europium gadolinium terbium dysprosium holmium erbium thulium ytterbium lutetium hafnium "
    "tantalum tungsten rhenium osmium iridium platinum gold mercury thallium lead bismuth polonium astatine "
    "radon francium radium actinium thorium protactinium uranium neptunium plutonium americium curium "
    "berkelium californium einsteinium fermium mendelevium nobelium lawrencium rutherfordium dubnium "
    "seaborgium bohrium hassium meitnerium darmstadtium roentgenium hahnium nielsbohrium deuterium".split()))
_ELEMENTS["*"] = "an atom of any kind"

# A weight of the template network is named "<from>-<to>" by the workshop:
# an input's link to hidden node k is "<input>-H<k>", the input an atom
# symbol, "Iso<v>" or "Chi<v>" (isomer or chirality value v), "D<n>" (degree
# n), a charge key or an extra-input label; the layers' own links join the
# hidden nodes ("H0_<i>", "H1_<j>", or "_<j>" in the single-layer shape),
# "bias" and the output.  Isomer value 1 is a cis/trans group whose two
# marked ends lie on opposite sides of its double bond, 2 on one side.
ISOMER_WORDS = {1: "a double bond marked trans", 2: "a double bond marked cis"}
CHIRALITY_WORDS = {1: "a stereocentre of one hand", 2: "a stereocentre of the other hand"}

_INPUT_LINK_RE = re.compile(r"^(?P<input>.+)-H\d+$")
_LAYER_NODE = r"(?:H\d+_\d+|_\d+)"
_LAYER_LINK_RE = re.compile(r"^(?:%s|bias)-(?P<to>.+)$" % _LAYER_NODE)


def _inputwords(label):
    """What a network input stands for, in a chemist's words."""
    if label in _ELEMENTS:
        return _ELEMENTS[label]
    m = re.match(r"^(Iso|Chi|D)(\d+)$", label)
    if m:
        n = int(m.group(2))
        if m.group(1) == "Iso" and n in (1, 2):
            return ISOMER_WORDS[n]
        if m.group(1) == "Chi" and n in (1, 2):
            return CHIRALITY_WORDS[n]
        if m.group(1) == "D":
            return "an atom of degree %d" % n
    parsed = _parse(label)
    if parsed is not None:
        family, n = parsed
        if family == "charge":
            return "an atom of charge %+d" % n
        if family == "cycle":
            return "an atom in a ring of %d" % n
        if family == "degree":
            return "an atom of degree %d" % n
    return "the extra input %r" % label


def weightwords(name):
    """What a weight of a model set stands for, in a chemist's words: the
    input it carries (an element, a cis/trans mark, a stereocentre, a
    degree, a charge, a ring, an extra input), whichever hidden node it
    feeds, or the layers that every atom, or the central atom, uses."""
    name = str(name)
    layer = _LAYER_LINK_RE.match(name)
    if layer is None:
        link = _INPUT_LINK_RE.match(name)
        return _inputwords(link.group("input") if link else name)
    if re.match("^%s$" % _LAYER_NODE, layer.group("to")):
        return "the hidden layers that carry each atom's state towards the central atom"
    return "the output layer of the central atom"


def findinlist(lst, item):
    """Index of `item` in `lst`, -1 when absent."""
    try:
        return lst.index(item)
    except ValueError:
        return -1


# Node names of an atom copy are "[<richsymbol><stars>, <numero>]<name>".
_NODE_RE = re.compile(r"^\[(?P<rich>.+?)\**, -?\d+\]")
_SYMBOL_RE = re.compile(r"^\[?\d*(?P<sym>[A-Z][a-z]?|[a-z]{1,2}|\*)")


def symbolFromNodeName(name):
    """Atom symbol at the head of a node name of an atom copy ("" if none).

    The head is "[<richsymbol><stars>, <number>]"; the rich symbol may be a
    bracket atom ("[13CH3]") or an aromatic spelling ("c", "se").
    """
    m = _NODE_RE.match(name)
    if m is None:
        return ""
    s = _SYMBOL_RE.match(m.group("rich"))
    return s.group("sym") if s else ""


def nonASCIICharsConvert(text):
    """Text with accented letters reduced to ASCII, other non-ASCII as "_".

    A value that is not a text (a number label) is returned unchanged.
    """
    if not isinstance(text, str):
        return text
    out = []
    for ch in text:
        if ord(ch) < 128:
            out.append(ch)
            continue
        base = unicodedata.normalize("NFKD", ch)
        base = "".join(c for c in base if ord(c) < 128 and not unicodedata.combining(c))
        out.append(base if base else "_")
    return "".join(out)


def floatex(cell, strict=False):
    """Value of a cell of a base: the number it stands for, where it reads
    as one.

    Numbers give floats (a float is returned as is); texts are read with "."
    or "," as decimal mark.  An empty cell gives NaN.  Any other cell that
    reads as no number (a label, a class name) is returned unchanged, so a
    base with a text column is read whole.  With `strict`, an empty cell or
    a cell that is no number raises ValueError instead.
    """
    if isinstance(cell, float):
        return cell
    if cell is None:
        if strict:
            raise ValueError("empty cell is not a number")
        return math.nan
    text = cell
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "replace")
    if isinstance(text, str):
        text = text.strip()
        if not text:
            if strict:
                raise ValueError("empty cell is not a number")
            return math.nan
        try:
            return float(text)
        except ValueError:
            pass
        if text.count(",") == 1 and "." not in text:
            try:
                return float(text.replace(",", "."))
            except ValueError:
                pass
    else:
        try:
            return float(cell)
        except (TypeError, ValueError, OverflowError):
            pass
    if strict:
        raise ValueError("not a number: %r" % (cell,))
    return cell


def leftjustify(text, width):
    """`text` padded with blanks on the right to `width` (never cut)."""
    return str(text).ljust(width)


def _configtext(config):
    # Canonical text of a configuration: sections and options sorted, so
    # equal contents give equal text whatever their order in the file.
    lines = []
    if isinstance(config, configparser.RawConfigParser):
        for section in sorted(config.sections()):
            lines.append("[%s]" % section)
            for option, value in sorted(config.items(section, raw=True)):
                lines.append("%s=%s" % (option, value))
    elif hasattr(config, "items"):
        for key, value in sorted(config.items(), key=lambda kv: str(kv[0])):
            if hasattr(value, "items"):
                lines.append("[%s]" % key)
                for k, v in sorted(value.items(), key=lambda kv: str(kv[0])):
                    lines.append("%s=%s" % (k, v))
            else:
                lines.append("%s=%s" % (key, value))
    else:
        lines.append("%s" % (config,))
    return "\n".join(lines)


def getConfigHash(config, withtext=False):
    """Stable hash (16 hex digits) of a configuration's content.

    With `withtext`, the pair (hash, canonical configuration text).  The hash
    is the same in every process (no salted interpreter hash).
    """
    # Bytes that a read kept as escapes count as the characters files gave
    # before such bytes were kept, so a configuration keeps its hash.
    text = plain_text(_configtext(config))
    digest = hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:16]
    if withtext:
        return digest, text
    return digest

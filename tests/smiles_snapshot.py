"""What callers of a parsed molecule read, as plain data, so that two ways
of building or writing one molecule can be compared field by field."""
import csv
import hashlib
from pathlib import Path

DATA = Path(__file__).resolve().parent / "data"


def _chirality(tok):
    absolute = tok._absolutechiral
    if absolute is None:
        return None
    value, order = absolute
    return (value, tuple(None if x is None else x.numero for x in order))


def token_fields(tok, ordered=True):
    bonds = tuple((b.linkedto(tok).numero, b.bondType, b.direction, b._broken)
                  for b in tok.cbonds)
    return (
        tok.numero, tok.symbol, tok.aromatic, tok.bracket, tok._hcount, tok.charge,
        tok.isotope, tok.applidata, tok._chiralclass, tok._chiralnumber, _chirality(tok),
        tok.chiral, tok.rawiso, tok.iso, tok.isolatediso, tok.grade, tok.valence,
        bonds if ordered else tuple(sorted(bonds)),
    )


def molecule_fields(mol, ordered=True):
    """Every token field, `cbonds` in order (or as a set), ring bookkeeping
    and `par`."""
    ring = tuple(tuple(t.numero for t in b.atoms()) + (b._broken,)
                 for b in mol.lexer.tokringlist)
    return (getattr(mol, "par", None), ring, tuple(token_fields(t, ordered) for t in mol))


def texts(kestrane, smiles):
    """Canonical texts of one input: plain, isomeric, full-hydrogen isomeric."""
    mol = kestrane.Kestrane(smiles)
    plain = mol.getSmiles()
    iso = mol.getSmiles(True)
    full = kestrane.Kestrane(smiles, fullH=1).getSmiles(True, fullH=True)
    return plain, iso, full


def fields_digest(mol, ordered=True):
    return hashlib.sha256(repr(molecule_fields(mol, ordered)).encode()).hexdigest()[:20]


def inputs():
    """Every molecule of the data files and the generated variants."""
    out = []
    with open(DATA / "esol_subset500.csv", newline="") as f:
        out.extend(row["smiles"] for row in csv.DictReader(f))
    with open(DATA / "Base321logP+M.csv", newline="") as f:
        out.extend(row["SMILES"] for row in csv.DictReader(f, delimiter=";"))
    out.extend(line for line in (DATA / "smiles_variants.txt").read_text().splitlines() if line)
    seen, unique = set(), []
    for s in out:
        if s not in seen:
            seen.add(s)
            unique.append(s)
    return unique


def read_reference():
    """input -> (fields digest, same with `cbonds` as sets, plain, isomeric,
    full-hydrogen isomeric)."""
    ref = {}
    with open(DATA / "smiles_reference.tsv", newline="") as f:
        for row in csv.reader(f, delimiter="\t"):
            ref[row[0]] = tuple(row[1:])
    return ref


def write_reference(kestrane):
    rows = []
    for s in inputs():
        mol = kestrane.Kestrane(s)
        rows.append((s, fields_digest(mol), fields_digest(mol, False)) + texts(kestrane, s))
    with open(DATA / "smiles_reference.tsv", "w", newline="") as f:
        csv.writer(f, delimiter="\t", lineterminator="\n").writerows(rows)
    return len(rows)


if __name__ == "__main__":
    from korvel.core import kestrane
    print(write_reference(kestrane), "molecules")

"""The 3D check the spelling benches and data rest on: it must call a text
right exactly when its marks, read as OpenSMILES, fit the coordinates."""
import pytest

Chem = pytest.importorskip("rdkit.Chem")
oracle = pytest.importorskip("stereo_oracle")


@pytest.mark.parametrize("made_from, same, mirror", [
    # four neighbours, ring digits in the order written on the centre
    ("N[C@](C)(F)Cl", ["[C@](N)(C)(F)Cl", "C[C@@](N)(F)Cl", "Cl[C@](F)(C)N"], ["N[C@@](C)(F)Cl"]),
    ("F[C@]1(Cl)CCCCC1=O", ["F[C@@]1(CCCCC1=O)Cl", "O=C1CCCC[C@]1(F)Cl"], ["F[C@@]1(Cl)CCCCC1=O"]),
    # a hydrogen in the brackets, first when the centre starts the text
    ("F[C@H](Cl)Br", ["[C@@H](F)(Cl)Br", "Cl[C@@H](F)Br"], ["[C@H](F)(Cl)Br", "F[C@@H](Cl)Br"]),
    # a lone pair stands where that hydrogen would
    ("C[S@](=O)CC", ["[S@@](C)(=O)CC", "CC[S@](C)=O"], ["[S@](C)(=O)CC", "CC[S@@](C)=O"]),
])
def test_marks_are_checked_in_the_opensmiles_order(made_from, same, mirror):
    check = oracle.Oracle(Chem.MolFromSmiles(made_from))
    assert check.embedded and check.faithful
    assert check.names(made_from)
    assert all(check.names(t) for t in same), same
    assert not any(check.names(t) for t in mirror), mirror


def test_parity_of_the_tags_agrees_with_the_coordinates():
    # the reading without coordinates (for stereoisomers none can carry)
    # must tell the same as the coordinates wherever both can
    Chem.rdBase.SeedRandomNumberGenerator(3)
    for smiles in ["C1C[C@H]2CC[N@]1C[C@H]2O", "C[S@@+]1CC[C@H](C)C1", "F[C@H]1CCCC[C@@H]1Cl"]:
        mol = Chem.MolFromSmiles(smiles)
        check = oracle.Oracle(mol)
        for _ in range(10):
            text = Chem.MolToSmiles(mol, canonical=False, doRandom=True)
            atoms = oracle.output_order(mol)
            for k, (mark, order) in enumerate(oracle.neighbour_orders(text)):
                if mark:
                    mapped = [n if n == oracle.LONE else atoms[n] for n in order]
                    assert check.mark(atoms[k], mapped) == check._parity_mark(atoms[k], mapped), text


def test_a_stereoisomer_no_coordinates_carry_is_told_by_its_tags():
    # a bridgehead nitrogen turned against the other bridgehead: no
    # embedding, the tags alone say which marks each spelling must carry
    # (three unlike bridges, so that no other matching of atoms can hold)
    mol = Chem.MolFromSmiles("N[C@@H]1C[N@]2CO[C@H]1CC2")
    for a in mol.GetAtoms():
        if a.GetSymbol() == "N" and a.GetDegree() == 3:
            a.InvertChirality()
    check = oracle.Oracle(mol)
    assert not check.embedded
    Chem.rdBase.SeedRandomNumberGenerator(5)
    for _ in range(10):
        text = Chem.MolToSmiles(mol, canonical=False, doRandom=True)
        faults = check.faults(text, oracle.output_order(mol))
        assert check.names(text) == (not faults), text
        turned = text.replace("@@", "!").replace("@", "@@").replace("!", "@")
        assert not (check.names(text) and check.names(turned))

"""Run the main-program block of a compiled core module.

A compiled module cannot be started with ``python -m``; each one that has a
main-program block offers it as the function ``_main`` instead, so that a
plain import runs none of it.  Usage: ``python -m korvel <module>``.
"""
import argparse
import importlib
import sys

MODULES = ("vindrake", "kestrane", "nalvexworkshop", "QXmodel", "qxprograms", "qxtoolbox")

WHAT = {
    "vindrake": "lexes a sample SMILES and prints its tokens",
    "kestrane": "has no sample run (imports the module only)",
    "nalvexworkshop": "has no sample run (imports the module only)",
    "QXmodel": "builds and saves the network of a sample molecule",
    "qxprograms": "trains the sample base (analysis, model set, training, residual report)",
    "qxtoolbox": "prints the table of a sample configuration string",
}


def parser():
    p = argparse.ArgumentParser(
        prog="python -m korvel",
        usage="%(prog)s {" + "|".join(MODULES) + "}",
        description="Run the sample main program of one of korvel's compiled modules. "
                    "None of them takes arguments: each runs on its own sample data.",
        epilog="modules:\n" + "\n".join("  %-15s %s" % item for item in WHAT.items()),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("module", choices=MODULES, metavar="module", help="the module whose sample program runs")
    return p


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    # An argument no module reads is refused rather than ignored: a base
    # named here would otherwise be silently replaced by the sample one.
    ap = parser()
    name = ap.parse_args(argv).module
    module = importlib.import_module("korvel.core." + name)
    from korvel.core.atoms import SmiError
    sys.argv = [name]
    run = getattr(module, "_main", None)
    # A module without a main-program block does nothing but load, as a
    # plain script without one would.
    try:
        result = run() if run is not None else None
    except (SmiError, OSError) as e:
        # The package's refusals (a base it cannot train, a set another run
        # is writing) and the system's file errors say all in their text:
        # that line alone, as the package's other command lines end.
        print("%s %s: %s" % (ap.prog, name, e), file=sys.stderr)
        return 1
    return result if isinstance(result, int) else 0


if __name__ == "__main__":
    sys.exit(main())

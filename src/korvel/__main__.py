"""Run the main-program block of a compiled core module.

A compiled module cannot be started with ``python -m``; each one offers its
main-program block as the function ``_main`` instead, so that a plain import
runs none of it.  Usage: ``python -m korvel <module> [args...]``.
"""
import importlib
import sys

MODULES = ("vindrake", "kestrane", "nalvexworkshop", "QXmodel", "qxprograms", "qxtoolbox")


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv or argv[0] not in MODULES:
        sys.stderr.write("usage: python -m korvel {%s} [args...]\n" % "|".join(MODULES))
        return 2
    name = argv.pop(0)
    module = importlib.import_module("korvel.core." + name)
    sys.argv = [name] + argv
    result = module._main()
    return result if isinstance(result, int) else 0


if __name__ == "__main__":
    sys.exit(main())

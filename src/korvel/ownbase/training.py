"""The own-base training: a base's rows checked, its model set made and
trained in a folder of its own, and put in place together
(examples/train_own_base.py is its command line)."""
import argparse
import contextlib
import csv
import io
import os
import sys

from ferrix import _ferrixnet
from korvel.core import qxprograms
from korvel.ownbase import interrupts
from korvel.ownbase.base import (DEFAULT_HIDDEN, CompileFailed, Failed, checked, counted, fragments, library_name,
                                 model_set, read_base, titled, told_repeated, unit_parameters)
from korvel.ownbase.folder import (TABLE, TABLE_TITLES, WEIGHTS, check_folder, earlier_training,
                                   finish_interrupted, folder_held, put_in_place, refuse_the_base_as_written,
                                   refuse_what_no_training_made, replace_file, say_replaced, write_record, STAGING)

DESCRIPTION = "Train a network on a base of your own molecules."
# As the demonstration trains: 5 trainings of 150 epochs, the best kept.
TRAINING = dict(epochs=150, initcount=5, inidev=0.3, nobias0=0)
# The largest seed the random generator takes (a signed 64-bit integer).
SEED_MAX = 2 ** 63 - 1
# What a mistaken base or folder raises: told as one line, not a traceback.
USER_ERRORS = (OSError, UnicodeError, csv.Error, qxprograms.QXProgramError, Failed)
# What a run that fails once it has begun to make its files tells in one
# line, with what it left: a full disk, a file-size limit, a set too large.
FAILURES = USER_ERRORS + (MemoryError, OverflowError)
# What the shell reports for a run ended by Ctrl-C.
INTERRUPTED = 130


class Placing(Failed):
    """A failure while the new training was put in place, told with what it
    left."""


def train(base, folder, hidden=DEFAULT_HIDDEN, wconf=True, seed=-1, progress=None, keep_fragments=False):
    """The whole road on one base; returns the figures it printed."""
    data = read_base(base)
    interrupts.checkpoint()
    titled(data)
    # Nothing is made before every row has been checked.
    checked(data)
    interrupts.checkpoint()
    kept = list(range(1, len(data.rows)))
    several = fragments(data)
    if several and not keep_fragments:
        for k in several:
            print("%s: %s is a molecule of several fragments (a salt, a hydrate): its network sees only the "
                  "fragment of its central atom; left out of training (--keep-fragments keeps it)"
                  % (data.where(k), str(data.rows[k][1]).strip()), file=sys.stderr)
        kept = [k for k in kept if k not in set(several)]
        if not kept:
            raise SystemExit("%s: every molecule of the base has several fragments: none is left to train on "
                             "(--keep-fragments keeps them)" % base)
    told_repeated(data, kept)
    if os.path.isdir(folder):
        # A training killed while it put its files in place is finished
        # first (its journal): the folder is checked as a training left it.
        finish_interrupted(folder)
    check_folder(folder, data)
    name = library_name(data)
    refuse_the_base_as_written(folder, name, data)
    refuse_what_no_training_made(folder, name)
    before = earlier_training(folder, data)
    unit = unit_parameters(base)
    interrupts.checkpoint()
    rows = [data.rows[0]] + [data.rows[k] for k in kept]
    columns = data.columns(0)[1]
    column = str(data.rows[0][columns - 1]).strip()
    made = not os.path.lexists(folder)
    interrupts.checkpoint()
    placed = False
    try:
        os.makedirs(folder, exist_ok=True)
        # One training at a time in a folder, whatever its base; and a
        # creation of the set there is refused by name until this one ends.
        with folder_held(folder), qxprograms.SetLock(folder, name):
            interrupts.checkpoint()
            print("target: %s (column %d, the last of the title row), %s"
                  % (repr(column) if column else "untitled", columns, counted(len(kept), "molecule")))
            finish_interrupted(folder)
            # Marked and held: no sweep takes it while this run lives, the
            # next training takes what it left once it is gone.  Written
            # into through the folder this run holds, whatever is put at its
            # name since; an error met in it names it by its path.
            with _ferrixnet.ScratchFolder(folder, STAGING) as held:
                figures = train_in(held.heldpath, data, name, rows, kept, hidden, unit, wconf, seed, progress,
                                   folder)
                # The folder as it is now, while nothing else can write it.
                check_folder(folder, data)
                refuse_the_base_as_written(folder, name, data)
                refuse_what_no_training_made(folder, name)
                earlier = earlier_training(folder, data)
                interrupts.checkpoint()
                # Ctrl-C is only noted from here on: the files go in place together.
                batch = _ferrixnet.ReplacingBatch(folder)
                try:
                    put_in_place(batch, held, [os.path.basename(figures["library"]), WEIGHTS, TABLE])
                except BaseException as e:
                    # Once a file took its place, the journal of the put
                    # names the rest, which the next look at the folder puts
                    # in place; before, the earlier training is whole.
                    begun = batch.begun
                    batch.abandon()
                    if not isinstance(e, FAILURES):
                        raise
                    kept = ("the new training is partly in place: the next training of the folder, or a prediction "
                            "from it, puts the rest in place" if begun else left_as_it_was(folder, False, before))
                    raise Placing("%s; %s" % (told_error(e), kept)) from None
                placed = True
    except KeyboardInterrupt:
        raise KeyboardInterrupt("interrupted; " + left_as_it_was(folder, made and removed(folder)))
    except CompileFailed as e:
        raise CompileFailed("the model set could not be compiled: %s; %s"
                            % (e, left_as_it_was(folder, made and removed(folder), before))) from None
    except Placing:
        raise
    except FAILURES as e:
        # A full disk or a file-size limit while the set's sources, the
        # library or the weights are written, ...: one line, saying what
        # the folder holds.
        raise Failed("%s; %s" % (told_error(e), left_as_it_was(folder, made and removed(folder), before))) from None
    except BaseException:
        if made:
            # A folder this run made goes again when it holds nothing.
            removed(folder)
        raise
    say_replaced(folder, data, earlier)
    figures["library"] = os.path.join(folder, os.path.basename(figures["library"]))
    table, weights, loo = figures.pop("table"), figures.pop("weights"), figures["loo"]
    print("model set: %s (%s, %s)" % (figures["library"], counted(len(table), "molecule"), counted(weights, "weight")))
    print("training RMSE: %.4g" % figures["rmse"])
    if figures["leftout"] < len(table):
        print("virtual leave-one-out RMSE: %.4g (%s left out: leverage 1)"
              % (loo, counted(figures["leftout"], "molecule")))
    else:
        # Not a figure of nan: there is nothing to estimate it from.
        print("virtual leave-one-out RMSE: none (every molecule alone sets some weight: %s for %s; a larger "
              "base, or fewer hidden nodes, gives one)" % (counted(len(table), "molecule"), counted(weights, "weight")))
    if placed and interrupts.asked():
        raise KeyboardInterrupt(in_place(folder, data.name))
    return figures


def removed(folder):
    """Removes `folder` when it holds nothing (one this run made); whether
    it is gone."""
    with contextlib.suppress(OSError):
        os.rmdir(folder)
    return not os.path.lexists(folder)


def left_as_it_was(folder, gone, earlier=(None, None, None)):
    """What a training that stopped before its files went in place left."""
    if gone:
        return "nothing was made (%s was not there before, and is not now)" % folder
    if earlier[0] is not None:
        return "the earlier training in %s was kept" % folder
    return "%s was left as it was" % folder


def train_in(folder, data, name, rows, kept, hidden, unit, wconf, seed, progress, home):
    """Makes the model set of `rows` in `folder` (a training's own, in the
    training folder `home`), trains it, and writes the weights, the table
    and the record there."""
    library, doubtful = model_set([list(row) for row in rows], folder, name, hidden, unit, data.origin)
    interrupts.checkpoint()
    for index, _, smiles in sorted(doubtful):
        # Work item k is molecule row k + 1 (the title row is row 0).
        print("%s: the network of %s does not follow every bond from its central atom (several fragments, or a "
              "bond cut outside a ring): its figures are doubtful" % (data.where(kept[index]), smiles),
              file=sys.stderr)
    # The training progress goes to `progress` (the standard output by default).
    with qxprograms.loadbase(library, progress or sys.stdout) as driver:
        # Ctrl-C stops the training at its next report.
        qxprograms.trainbase(driver, wconf=wconf, seed=seed, callback=interrupts.training_callback, **TRAINING)
        interrupts.checkpoint()
        # One row per model, in the base's row order: target, computed
        # output, leverage, residual (computed - target), squared residual.
        table, _jacobian = driver.getTransferResults()
        loo = driver.virtualLeaveOneOut
        driver.saveParameters(os.path.join(folder, WEIGHTS))
        # Model k of the set is molecule row k of the rows given (counted from 1).
        molecules = [rows[number][:2] for number in driver.modelNumbers]
    rmse = float((table[:, 3] ** 2).mean() ** 0.5)
    # Rendered whole, then written.
    text = io.StringIO(newline="")
    out = csv.writer(text, delimiter=";")
    out.writerow(TABLE_TITLES)
    for (n, s), (target, computed, leverage, residual, _) in zip(molecules, table):
        # A molecule of leverage 1 alone sets some weight: it has no
        # leave-one-out prediction (the trainer reports exactly 1 for
        # the molecules its leave-one-out figure leaves out).
        held = target + residual / (1 - leverage) if leverage < 1 else ""
        out.writerow([n, s, target, computed, leverage, held])
    replace_file(os.path.join(folder, TABLE), text.getvalue().encode("utf-8", "surrogateescape"))
    # Last: the record names the set, the weights and the table by their digests.
    write_record(folder, data, library, home)
    return dict(library=library, rmse=rmse, loo=loo["rmse"], leftout=loo["leftout"], count=len(table),
                table=table, weights=_jacobian.shape[1])


def main(argv=None):
    interrupts.take_over()
    ap = argparse.ArgumentParser(description=DESCRIPTION)
    ap.add_argument("base", help="the base: name;SMILES;...;target rows after a title row")
    ap.add_argument("folder", help="where the model set, the weights and training.csv go")
    ap.add_argument("--hidden", type=int, default=DEFAULT_HIDDEN,
                    help="hidden nodes per atom (default %d; fewer on a base of few molecules, see the README; 0: "
                    "one linear node, -1: one linear node that the first atom kind feeds too)" % DEFAULT_HIDDEN)
    ap.add_argument("--standard", action="store_true",
                    help="least squares alone (wconf=False) instead of the leverage style")
    ap.add_argument("--seed", type=int, default=-1, help="seed of the random starts (default: not seeded)")
    ap.add_argument("--keep-fragments", action="store_true",
                    help="train on molecules of several fragments (salts, hydrates) too")
    args = ap.parse_args(argv)
    if args.hidden < -1:
        ap.error("--hidden: %d is no count of hidden nodes (0 or more, or -1)" % args.hidden)
    # The generator refuses a seed past 64 bits only once the model set is
    # made: checked here, a mistyped seed leaves the folder's earlier
    # training usable.
    if args.seed > SEED_MAX:
        ap.error("--seed: %d is larger than a seed can be (%d)" % (args.seed, SEED_MAX))
    folder = os.path.abspath(args.folder)
    try:
        train(args.base, folder, args.hidden, not args.standard, args.seed, keep_fragments=args.keep_fragments)
        if interrupts.closing():
            raise KeyboardInterrupt(in_place(folder, os.path.basename(args.base)))
    except KeyboardInterrupt as e:
        # Ctrl-C: one line, and the status a shell expects of it.
        print("%s: %s" % (ap.prog, e.args[0] if e.args else "interrupted; nothing was made"), file=sys.stderr)
        raise SystemExit(INTERRUPTED)
    except USER_ERRORS as e:
        raise SystemExit("%s: %s" % (ap.prog, told_error(e)))
    except (MemoryError, OverflowError) as e:
        # A hidden count too large to build is refused before anything is
        # made, with the counts in the message.
        raise SystemExit("%s: %s" % (ap.prog, told_error(e)))


def in_place(folder, name):
    """What a Ctrl-C that came once the files were in place says."""
    return "interrupted once the new training was in place: %s holds the training on %s" % (folder, name)


def told_error(e):
    # The reader's own reason names the file and what to do; the codec's
    # preamble adds nothing for a user.
    if isinstance(e, UnicodeDecodeError):
        return e.reason
    return str(e) or ("out of memory" if isinstance(e, MemoryError) else type(e).__name__)

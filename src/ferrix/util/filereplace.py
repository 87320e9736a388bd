"""Replacing a file's content whole or not at all.

The new bytes go to a hidden file in the same folder, named after the
target and the writing process (".<name>.<pid>.<n>.tmp", <name> cut to its
first 219 bytes so that the temporary's name is no longer than a folder
entry may be), which is synced and then renamed over the target: a failure
or a kill never leaves the target cut short.  Where the system allows, the
temporary is made unnamed and only given its name once whole, just before
the rename, so that a killed writer leaves nothing.  What a killed writer
does leave goes with the next replacement of the same target.  A temporary
is known by the mark its writer put on it and a live writer by the lock it
holds on it (flock), never by its name: a user's file named like a
temporary, and the temporaries of an earlier version (unmarked), always
stay.  A file whose folder refuses new files is refused and left as it
was: only a rewrite in place would be left, which a full disk or a kill
cuts short.  `replace_files` puts several files in place together: each is
written and synced before the first takes its place, and those of one
folder are renamed under one journal, by which the next look at the folder
finishes a save killed midway, where nothing it names changed since.

The compiled modules replace their files by the same code, which this
module presents.
"""
from ferrix._ferrixnet import (check_replaceable, remove_stale_temporaries, replace_file, replace_files,
                               sync_folder)

__all__ = ["check_replaceable", "replace_file", "replace_files", "remove_stale_temporaries", "sync_folder"]

"""Constants of the modelling library.

Styles that callers add together are distinct bits.  Codes that are only
compared or used as keys are small distinct integers.
"""

# --- Link styles (added together with the placement styles) -------------
LS_TELQUEL = 0x0001      # keep the link as it is
LS_FIXE = 0x0002         # link with a fixed weight
LS_SHARED = 0x0004       # link shares its weight by name

# --- Layer and node placement styles -------------------------------------
PS_KEEP_LINKS = 0x0100   # keep the links of what is moved or deleted
PS_END = 0x0200          # count layers from the end (0 is the output layer)
PS_BEGIN = 0x0400        # count layers from the inputs

# --- Compaction modes -----------------------------------------------------
CM_PARAMETERS = 0x0001   # renumber and pack the free parameters
CM_NODES = 0x0002        # drop empty nodes

# --- Saving formats -------------------------------------------------------
# 0 is the default everywhere a format is omitted: a C format, so that a
# model set saved without one still builds a library.
SF_CCODEMULTI = 0        # C source of a model set, one shared library
SF_CPYTHON = 1           # C source with the interpreter glue
SF_XML = 2               # XML description of one network
SF_NML = 3               # plain-text description of one network

#: File extension of each saving format.
extfmt = {
    SF_CCODEMULTI: ".c",
    SF_CPYTHON: ".c",
    SF_XML: ".xml",
    SF_NML: ".nml",
}

#: The saving formats written as C and compiled into a library.
C_FORMATS = (SF_CCODEMULTI, SF_CPYTHON)

# --- Keys of a driver's `info` table --------------------------------------
INPUT_COUNT = 1
OUTPUT_COUNT = 2
LAYER_COUNT = 3
MODEL_COUNT = 4
PARAM_COUNT = 5
EPOCHS = 6
RESAMPLING_EPOCHS = 7
RESAMPLING = 8
RESAMPLING_TYPE = 9
CRITERION = 10
BEST_INDEX = 11
DEBUGDLL = 12
II_P_LAYER_LENGTH = 13   # [layer, key]: number of nodes of the layer
II_P_SYN_CHILDREN = 14   # [layer, node, key] or [input, key]: outgoing links
II_P_SYN_PARENTS = 15    # [layer, node, key]: incoming links
NODE_COUNT = 16
LINK_COUNT = 17

# --- Parallel model-set creation ------------------------------------------
USE_PARALLEL = True
MAX_JOB = 256            # work items handed to one process pool at most

# --- Verbosity of the training callbacks ----------------------------------
VERB_NONE = 0
VERB_ALL_TRAIN = 0x00FF

# --- Real parameters (getRealValue / setRealValue) ------------------------
RP_COST = 1
RP_INI_DEV = 2
RP_LOW_PASS = 3
RP_LEARNING_RATE = 4

# --- Training styles -------------------------------------------------------
TR_S_STD = 1
TR_S_INIT_PARAM = 2
TR_S_RE_SAMPLING = 3
TR_S_LEVERAGE = 4

# --- Training criteria -----------------------------------------------------
TCR_STDDEV = 1
TCR_PRESS = 2
TCR_CORREL_MAX_ADDR = 3
TCR_HIDDEN = 4

#: Label of each criterion.
CRITERION_NAME = {
    TCR_STDDEV: "Std dev",
    TCR_PRESS: "PRESS",
    TCR_CORREL_MAX_ADDR: "Max correl",
    TCR_HIDDEN: "Hidden",
}

# --- Resampling types (info[RESAMPLING_TYPE]) ------------------------------
RS_BOOTSTRAP = 1         # draws with replacement; the examples left out test
RS_KFOLD = 2             # RESAMPLING folds, each left out once

# --- Actions of a driver (`action` attribute) ------------------------------
MA_NONE = 0
MA_INIT_PARAMS = 1
MA_LOAD_BEST_TRAIN = 2

# --- Callback codes ---------------------------------------------------------
CBK_ERROR = 1
CBK_TRAIN_PROGRESS = 2
CBK_TRAIN_END = 3
CBK_INIT_PARAM = 4
CBK_START_CYCLE = 5
CBK_END_CYCLE = 6
CBK_RESAMPLING = 7
CBK_LOAD_PROGRESS = 8
CBK_LOAD_END = 9

# --- End codes of a training ------------------------------------------------
KOHONEN_END = -1         # end of the Kohonen phase (param2 of CBK_TRAIN_END)
EN_COURS = 0             # training still in progress
END_EPOCHS = 1           # epoch count reached
END_CONVERGED = 2        # cost no longer decreases
END_STOPPED = 3          # stopped by the callback
END_ERROR = 4            # numerical failure

#: Text of each end code.
END_TRAINING_DICT = {
    KOHONEN_END: "End of Kohonen phase",
    EN_COURS: "Training in progress",
    END_EPOCHS: "Maximum epochs reached",
    END_CONVERGED: "Converged",
    END_STOPPED: "Stopped by user",
    END_ERROR: "Numerical error",
}

# --- Array codes (getArray) ---------------------------------------------------
VE_OUTPUTS = 1           # target outputs, one per model
VE_COMPUTED_OUTPUTS = 2  # computed outputs, one per model
VE_TRAINING_DATA_LONG = 3
VE_JACOBIAN = 4
VE_LEVERAGES = 5
VE_RESIDUALS = 6

"""Constants of the korvel package."""

#: Isomer algorithms: by groups of conjugated double bonds, or pairwise.
ISOALGO_0 = 0
ISOALGO_PAIR = 1

#: Hydrogen form flag: every hydrogen is an explicit atom token.
FULLH = 1

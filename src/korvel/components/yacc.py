"""PLY's parser generator, reached as korvel.components.yacc."""
from ply.yacc import *  # noqa: F401,F403
from ply.yacc import yacc, YaccError, LRParser  # noqa: F401

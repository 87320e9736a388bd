"""PLY's lexer generator, reached as korvel.components.lex."""
from ply.lex import *  # noqa: F401,F403
from ply.lex import lex, LexToken, Lexer, LexError, TOKEN, runmain  # noqa: F401

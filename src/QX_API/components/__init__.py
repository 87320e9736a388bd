"""Same generators as korvel.components."""
from korvel.components import lex, yacc  # noqa: F401

"""Lexer and parser generators (PLY) as used by the package."""

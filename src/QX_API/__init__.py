"""Thin access to the lexer and parser generators under the application's name."""

"""Compiled core modules of korvel and their sibling modules."""

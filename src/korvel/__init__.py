"""korvel: neural networks that mirror the structure of molecules."""

__version__ = "0.1.0"

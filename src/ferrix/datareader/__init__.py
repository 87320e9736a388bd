"""Data sources of the modelling library: delimited text and workbooks."""

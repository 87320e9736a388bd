"""surdel: the toolbox (configuration parser, progress displays, small helpers)."""

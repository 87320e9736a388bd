"""Models of the modelling library: the main model (one network)."""
from ferrix.driver import Network

#: The main model of a network driver.
MainModel = Network

__all__ = ["Network", "MainModel"]

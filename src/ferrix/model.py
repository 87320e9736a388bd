"""Models of the modelling library: the main model (one network), and the
model-set container with its light proxy."""
from ferrix.driver import Network
from ferrix.modelset import CompileError, Leurre, Multimodel, ms_parallel

#: The main model of a network driver.
MainModel = Network

__all__ = ["Network", "MainModel", "Multimodel", "Leurre", "ms_parallel", "CompileError"]

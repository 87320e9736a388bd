"""ferrix: modelling library (networks, model sets, training) used by korvel."""

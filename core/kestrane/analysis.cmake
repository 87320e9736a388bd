# Molecule analysis and canonical SMILES, compiled into the kestrane module.
target_sources(kestrane PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/analysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bind_analysis.cpp)
target_compile_definitions(kestrane PRIVATE KESTRANE_WITH_ANALYSIS=1)

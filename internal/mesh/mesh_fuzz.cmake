# Randomised hostile-input tests over the decoders of every mesh concern.
qim_test(qim_mesh_fuzz_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mesh_fuzz_test.cc
  DEPS qim_mesh qim_meshproto)

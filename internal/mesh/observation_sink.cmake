# The production observation sink: bounded in-memory record of accepted
# production envelopes, observer of the production forwarder.
qim_library(qim_mesh_observation_sink
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/production_observation_sink.cc
  DEPS qim_meshproto_envelope qim_platform)
target_link_libraries(qim_mesh INTERFACE qim_mesh_observation_sink)

qim_test(qim_mesh_observation_sink_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/production_observation_sink_test.cc
  DEPS qim_mesh_observation_sink)

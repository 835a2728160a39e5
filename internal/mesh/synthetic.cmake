# The synthetic runtime: route-health probes sent and synthetic requests
# answered (the envelope is internal/meshproto's).
qim_library(qim_mesh_synthetic
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/synthetic_runtime.cc
    ${CMAKE_CURRENT_LIST_DIR}/synthetic_receive.cc
  DEPS qim_meshproto_envelope qim_meshproto_errors qim_platform)
target_link_libraries(qim_mesh INTERFACE qim_mesh_synthetic)

qim_test(qim_mesh_synthetic_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/synthetic_runtime_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/synthetic_receive_test.cc
  DEPS qim_mesh_synthetic)

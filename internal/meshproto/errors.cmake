# Mesh error values: the sentinels every mesh concern returns and tests.
qim_library(qim_meshproto_errors
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/errors.cc
  DEPS qim_platform)
target_link_libraries(qim_meshproto INTERFACE qim_meshproto_errors)

qim_test(qim_meshproto_errors_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/errors_test.cc
  DEPS qim_meshproto_errors)

# The server, call records, steerable answers and the non-enrollment routes;
# the program wires every route file's library in through the aggregate.
qim_library(qim_dev_control_plane
  SOURCES
    control_plane.cc
    core_routes.cc
  DEPS qim_platform_http qim_platform)
target_link_libraries(qim_dev_control_plane_lib INTERFACE qim_dev_control_plane)

add_executable(qim-dev-control-plane main.cc)
target_include_directories(qim-dev-control-plane PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(qim-dev-control-plane PRIVATE qim_dev_control_plane_lib)

qim_test(qim_dev_control_plane_test
  SOURCES control_plane_test.cc
  DEPS qim_dev_control_plane qim_platform_httpclient)

# Bulk downloads and uploads, for proxy tests and benchmarks.
qim_library(qim_dev_control_plane_transfers
  SOURCES transfer_routes.cc
  DEPS qim_dev_control_plane qim_platform)
target_link_libraries(qim_dev_control_plane_lib INTERFACE qim_dev_control_plane_transfers)

qim_test(qim_dev_control_plane_transfers_test
  SOURCES transfer_routes_test.cc
  DEPS qim_dev_control_plane_transfers qim_platform_httpclient)

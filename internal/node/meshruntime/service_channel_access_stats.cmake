# Counts of the service-channel access and violation records for the reports.
qim_library(qim_node_service_channel_access_stats
  SOURCES service_channel_access_stats.cc
  DEPS qim_mesh_http_surface qim_platform)
target_link_libraries(qim_node INTERFACE qim_node_service_channel_access_stats)

qim_test(qim_node_service_channel_access_stats_test
  SOURCES service_channel_access_stats_test.cc
  DEPS qim_node_service_channel_access_stats)

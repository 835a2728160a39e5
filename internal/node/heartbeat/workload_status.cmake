# The workload status step: desired workloads through the supervisor, with the
# remote-workspace sink report, posted back one by one.
qim_library(qim_node_workload_status
  SOURCES
    workload_status.cc
  DEPS qim_supervisor qim_client qim_state qim_platform fmt::fmt)
target_link_libraries(qim_node INTERFACE qim_node_workload_status)

qim_test(qim_node_workload_status_test
  SOURCES
    workload_status_test.cc
  DEPS qim_node_workload_status qim_mesh_remote_workspace qim_dev_control_plane)

# Mesh mode: a chain of named nodes wired into a mesh with signed
# configurations as they enroll and report their QUIC endpoints.
qim_library(qim_dev_control_plane_mesh_nodes
  SOURCES
    mesh_nodes.cc
    mesh_nodes_discovery.cc
  DEPS qim_dev_control_plane_mesh_config qim_dev_control_plane_enrollment qim_dev_control_plane
       qim_client qim_platform)
target_link_libraries(qim_dev_control_plane_lib INTERFACE qim_dev_control_plane_mesh_nodes)

qim_test(qim_dev_control_plane_mesh_nodes_test
  SOURCES
    mesh_nodes_test.cc
  DEPS qim_dev_control_plane_mesh_nodes qim_node_mesh_config qim_node_enrollment
       qim_platform_httpclient qim_test_support)

qim_test(qim_dev_control_plane_mesh_nodes_discovery_test
  SOURCES
    mesh_nodes_discovery_test.cc
  DEPS qim_dev_control_plane_mesh_nodes qim_client qim_platform)

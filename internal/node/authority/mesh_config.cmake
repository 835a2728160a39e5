# The mesh configuration: the signed snapshot check and configuration hash,
# and the load from the scoped file, the control plane or the debug settings.
qim_library(qim_node_mesh_config_authority
  SOURCES
    mesh_config_authority.cc
  DEPS qim_authority qim_client qim_config qim_state qim_platform)
target_link_libraries(qim_node INTERFACE qim_node_mesh_config_authority)

qim_library(qim_node_mesh_config
  SOURCES
    mesh_config_load.cc
  DEPS qim_node_mesh_config_authority qim_peers_scoped_config qim_meshproto_envelope qim_client
       qim_config qim_state qim_platform fmt::fmt)
target_link_libraries(qim_node INTERFACE qim_node_mesh_config)

qim_test(qim_node_mesh_config_test
  SOURCES
    mesh_config_authority_test.cc
    mesh_config_load_test.cc
  DEPS qim_node_mesh_config qim_authority_signer qim_dev_control_plane_mesh_config
       qim_test_support)

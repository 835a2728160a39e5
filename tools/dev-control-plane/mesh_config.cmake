# Signed mesh configurations, one per node, with the cluster authority key.
qim_library(qim_dev_control_plane_mesh_config
  SOURCES
    mesh_config.cc
  DEPS qim_dev_control_plane qim_dev_control_plane_enrollment qim_authority_signer qim_authority qim_client qim_platform_http
       qim_platform)
target_link_libraries(qim_dev_control_plane_lib INTERFACE qim_dev_control_plane_mesh_config)

qim_test(qim_dev_control_plane_mesh_config_test
  SOURCES
    mesh_config_test.cc
  DEPS qim_dev_control_plane_mesh_config qim_platform_httpclient)

# The remote-workspace service-channel route: frame-batch probes checked and
# handed to the adapter sink (internal/workspace), and the adapter-session API
# over that sink.
qim_library(qim_mesh_remote_workspace
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_workspace_ingress.cc
          ${CMAKE_CURRENT_LIST_DIR}/remote_workspace_adapter_sessions.cc
  DEPS qim_workspace_sink qim_mesh_http_surface qim_platform_http qim_platform)
target_link_libraries(qim_mesh INTERFACE qim_mesh_remote_workspace)

qim_test(qim_mesh_remote_workspace_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_workspace_ingress_test.cc
  DEPS qim_mesh_server_http qim_dev_control_plane qim_dev_control_plane_service_channels
       qim_authority_signer)

qim_test(qim_mesh_remote_workspace_adapter_sessions_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_workspace_adapter_sessions_test.cc
  DEPS qim_mesh_server_http qim_dev_control_plane_service_channels qim_authority_signer
       qim_platform_exec)

qim_test(qim_mesh_remote_workspace_flood_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_workspace_adapter_flood_test.cc
  DEPS qim_mesh_server_http qim_dev_control_plane_service_channels qim_authority_signer
  LABELS load)

# The mesh HTTP server: the multiplexer and cluster API dispatcher built from
# the Server record, the node's /mesh/v1 endpoints and the backend proxy.
qim_library(qim_mesh_server_http
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/server_http.cc
    ${CMAKE_CURRENT_LIST_DIR}/backend_proxy.cc
  DEPS qim_mesh_http_surface qim_mesh_remote_workspace qim_mesh_forwarding qim_mesh_synthetic qim_meshproto_errors
       qim_platform_http_proxy qim_platform_http qim_platform)
target_link_libraries(qim_mesh INTERFACE qim_mesh_server_http)

qim_test(qim_mesh_server_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_http_test.cc
  DEPS qim_mesh_server_http qim_dev_control_plane_lib qim_platform_httpclient)

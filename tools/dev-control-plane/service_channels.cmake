# Fabric service channels: token issuance with signed leases, introspection.
qim_library(qim_dev_control_plane_service_channels
  SOURCES
    service_channels.cc
  DEPS qim_dev_control_plane qim_authority_signer qim_authority qim_platform_http qim_platform)
target_link_libraries(qim_dev_control_plane_lib INTERFACE qim_dev_control_plane_service_channels)

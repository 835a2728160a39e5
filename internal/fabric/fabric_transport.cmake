# The fabric carrier's interfaces and dial target (header only); carriers and
# route handling build on it.
add_library(qim_fabric_transport INTERFACE)
target_include_directories(qim_fabric_transport INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(qim_fabric_transport INTERFACE qim_fabricproto qim_platform PkgConfig::GNUTLS)
target_link_libraries(qim_fabric INTERFACE qim_fabric_transport)

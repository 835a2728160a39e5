# The peers' endpoint records (candidates, health observations, capacity
# pressure, ranked candidates), the peer directory's records (entries,
# recovery seeds, rendezvous leases) and their JSON codecs.
qim_library(qim_meshproto_peer_records
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_records.cc
          ${CMAKE_CURRENT_LIST_DIR}/peer_directory_records.cc
  DEPS qim_platform)
target_link_libraries(qim_meshproto INTERFACE qim_meshproto_peer_records)

qim_test(qim_meshproto_peer_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_records_test.cc
  DEPS qim_meshproto_peer_records qim_client)

# Local mesh: same-host delivery between the daemons of one user (frame and client, the
# presence registry, the flood guard and peer credentials). The controller joins with the
# composite transport's list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mesh_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/presence_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs_type.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rate_limit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_auth.cpp
)

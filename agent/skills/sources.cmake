# Skill packages: the tgz codec, packing and inspection, unpacking, installing and uninstalling.
# Joined to tavrel_agent from its own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/package.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/did_key.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unpack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autoshare_watcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autoshare_tag.cpp
)
target_link_libraries(tavrel_agent PUBLIC ZLIB::ZLIB)

# Inbound text screening, memory extraction and skill intake: joined to tavrel_agent from their own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pattern.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unicode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/content_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/safe_text.cpp
)
target_link_libraries(tavrel_agent PUBLIC PkgConfig::PCRE2 tavrel_cmark_gfm ICU::uc ICU::i18n)
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../memory/llm_mock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../memory/service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tasks/service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../memory/extraction.cpp
)
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../use_cases/handle_incoming_skill.cpp
)

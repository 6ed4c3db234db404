# The text catalogue, joined to tavrel_agent. Its two JSON documents are compiled into the library as
# raw string literals, so the program carries them and reads no file at run time; editing either
# document re-runs the configuration that embeds it.
set(tavrel_i18n_documents "${CMAKE_CURRENT_LIST_DIR}/en.json" "${CMAKE_CURRENT_LIST_DIR}/zh-CN.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tavrel_i18n_documents})

file(READ "${CMAKE_CURRENT_LIST_DIR}/en.json" TAVREL_I18N_EN)
file(READ "${CMAKE_CURRENT_LIST_DIR}/zh-CN.json" TAVREL_I18N_ZH_CN)
foreach(document TAVREL_I18N_EN TAVREL_I18N_ZH_CN)
  string(FIND "${${document}}" ")tavrel_i18n\"" delimiter_at)
  if(NOT delimiter_at EQUAL -1)
    message(FATAL_ERROR "an i18n document holds the raw string delimiter )tavrel_i18n\"")
  endif()
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/documents.cpp.in" "${PROJECT_BINARY_DIR}/generated/agent/i18n/documents.cpp" @ONLY)

target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/catalogue.cpp
  ${PROJECT_BINARY_DIR}/generated/agent/i18n/documents.cpp
)

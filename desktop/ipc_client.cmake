# The daemon client on libcurl.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)

add_library(ravo_ipc_client STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ipc_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listen_owner.cpp
)
target_link_libraries(ravo_ipc_client PUBLIC ravo_core PRIVATE PkgConfig::LIBCURL)

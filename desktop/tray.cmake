# The tray's pure core: menu data, fingerprint and rebuild decisions, click
# table and the notification dedupe. OpenSSL provides SipHash-1-3.
find_package(OpenSSL REQUIRED)

set(RAVO_SITE_ORIGIN "https://ravo.dev" CACHE STRING "origin of the maker's web site (about page, dashboard)")

add_library(ravo_tray STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/menu_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifications.cpp
)
target_include_directories(ravo_tray PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravo_tray PUBLIC ravo_core ravo_shell_menu PRIVATE OpenSSL::Crypto)
target_compile_definitions(ravo_tray PRIVATE RAVO_SITE_ORIGIN="${RAVO_SITE_ORIGIN}")

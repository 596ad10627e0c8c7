# The application: its runtime (start-up, tray loop and clicks, the
# notification poller) as a library the tests link, and the executable.
add_library(ravo_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notification_poller.cpp
)
target_include_directories(ravo_app PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravo_app PUBLIC
  ravo_shell ravo_tray ravo_ipc_client ravo_keychain ravo_log ravo_config ravo_app_assets
  ravo_windows ravo_commands)
target_compile_definitions(ravo_app PRIVATE
  RAVO_VERSION="${PROJECT_VERSION}"
  RAVO_TRAY_ICON="${RAVO_ICON_DIR}/tray.png")

add_executable(ravo-desktop ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(ravo-desktop PRIVATE ravo_app)

# The services half of the shell: task runtime, tray, notifications and URL
# scheme registration. AppIndicator is opened at run time, so it is not linked.
pkg_check_modules(SHELL_SERVICES REQUIRED IMPORTED_TARGET gtk+-3.0 gio-2.0)

set(shell_services_sources
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/menu_spec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/appindicator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scheme_registration.cpp
)
target_sources(ravo_shell PRIVATE ${shell_services_sources})
set_source_files_properties(${shell_services_sources} PROPERTIES
  COMPILE_DEFINITIONS G_LOG_DOMAIN="ravo_shell")
target_link_libraries(ravo_shell PUBLIC PkgConfig::SHELL_SERVICES ${CMAKE_DL_LIBS})

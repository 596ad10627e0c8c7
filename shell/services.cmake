# The services half of the shell: task runtime, tray, notifications and URL
# scheme registration. AppIndicator is opened at run time, so it is not linked.
pkg_check_modules(SHELL_SERVICES REQUIRED IMPORTED_TARGET gtk+-3.0 gio-2.0)

set(shell_services_sources
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/icon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/appindicator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scheme_registration.cpp
)
target_sources(ravo_shell PRIVATE ${shell_services_sources})
target_link_libraries(ravo_shell PUBLIC PkgConfig::SHELL_SERVICES ravo_shell_menu ${CMAKE_DL_LIBS})

# Menus as plain data, without GTK, so pure menu builders can use them.
pkg_check_modules(SHELL_MENU_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
add_library(ravo_shell_menu STATIC ${CMAKE_CURRENT_LIST_DIR}/menu_spec.cpp)
target_include_directories(ravo_shell_menu PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravo_shell_menu PRIVATE PkgConfig::SHELL_MENU_GLIB)

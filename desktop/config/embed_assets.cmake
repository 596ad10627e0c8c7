# ravo_embed_assets(<target> <directory> <function> [OPTIONAL])
#
# Adds to <target> a generated source that defines
# ravo_desktop::config::WebAssetTable ravo_desktop::config::embedded::<function>() over every
# file under <directory>. Adding, removing or editing a file there regenerates
# it. With OPTIONAL a missing directory gives an empty table.
function(ravo_embed_assets target directory function)
  cmake_parse_arguments(PARSE_ARGV 3 EMBED "OPTIONAL" "" "")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${directory}/*")
  list(SORT files)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${function}_web_assets.cpp")
  # Rewritten only when the file list changes, so a removed file also
  # regenerates the table.
  set(file_list "${CMAKE_CURRENT_BINARY_DIR}/${function}_web_assets.list")
  string(REPLACE ";" "\n" listing "${files}")
  set(previous "")
  if(EXISTS "${file_list}")
    file(READ "${file_list}" previous)
  endif()
  if(NOT previous STREQUAL "${listing}\n")
    file(WRITE "${file_list}" "${listing}\n")
  endif()
  set(flags)
  if(EMBED_OPTIONAL)
    set(flags --optional)
  endif()
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ravo-embed-assets ${flags} "${directory}" ${function} "${output}"
    DEPENDS ravo-embed-assets ${files} "${file_list}"
    COMMENT "Embedding web assets of ${directory}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()

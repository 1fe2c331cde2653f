# qv_add_settings(NAME SCHEME CA_FILE): the object library NAME, base/settings.cpp compiled
# with this build's host, publisher key and stall limit, and with SCHEME (http or https) and
# the authorities of CA_FILE (a PEM file; "" = none: the system's store is trusted).
#
# The build settings reach the code only through base/settings.cpp; each set of settings is
# one compilation of it. The authorities go into a file of bytes that it includes, written
# into BUILD/generated/NAME at configure time; a change to CA_FILE configures again.
# An optional fourth argument overrides QV_REQUIRE_MANIFEST for this set (ON or OFF), and a
# fifth QV_UPDATE_HOST (hosts, comma-separated).
function(qv_add_settings name scheme ca_file)
  set(require_manifest ${QV_REQUIRE_MANIFEST})
  if(ARGC GREATER 3)
    set(require_manifest ${ARGV3})
  endif()
  set(update_host ${QV_UPDATE_HOST})
  if(ARGC GREATER 4)
    set(update_host ${ARGV4})
  endif()
  if(NOT scheme MATCHES "^(http|https)$")
    message(FATAL_ERROR "QV_UPDATE_SCHEME must be http or https, not \"${scheme}\"")
  endif()
  set(generated ${CMAKE_BINARY_DIR}/generated/${name})
  set(include_file ${generated}/authorities.inc)
  set(authorities_bytes "")
  if(ca_file)
    if(NOT scheme STREQUAL "https")
      message(FATAL_ERROR "QV_CA_FILE is used only over https: set QV_UPDATE_SCHEME=https too")
    endif()
    get_filename_component(ca_file "${ca_file}" ABSOLUTE)
    if(NOT EXISTS "${ca_file}" OR IS_DIRECTORY "${ca_file}")
      message(FATAL_ERROR "QV_CA_FILE: no such file: ${ca_file}")
    endif()
    file(READ "${ca_file}" pem)
    if(NOT pem MATCHES "-----BEGIN CERTIFICATE-----")
      message(FATAL_ERROR "QV_CA_FILE: ${ca_file} holds no PEM certificate")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ca_file}")
    file(READ "${ca_file}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," authorities_bytes "${hex}")
    # Lines of 16 bytes keep the file readable.
    string(REPEAT "0x..," 16 row)
    string(REGEX REPLACE "(${row})" "\\1\n" authorities_bytes "${authorities_bytes}")
  endif()
  if(ca_file)
    set(described "The bytes of ${ca_file}")
  else()
    set(described "No authorities: the system's store is trusted")
  endif()
  # Rewritten only when it changes, so that a new configure does not rebuild everything.
  file(WRITE ${include_file}.new
    "/* ${described} (cmake/settings.cmake). */\n"
    "${authorities_bytes}\n")
  configure_file(${include_file}.new ${include_file} COPYONLY)

  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/base/settings.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${generated})
  target_compile_definitions(${name} PRIVATE
    "QV_UPDATE_HOST=\"${update_host}\""
    "QV_PUBLISHER_KEY=\"${QV_PUBLISHER_KEY}\""
    "QV_STALL_SECONDS=${QV_STALL_SECONDS}"
    "QV_REQUIRE_MANIFEST=$<BOOL:${require_manifest}>"
    "QV_UPDATE_SCHEME=\"${scheme}\"")
endfunction()

# Checks QV_UPDATE_SCHEME and QV_CA_FILE and writes the authorities into a file of bytes that
# base/settings.cpp includes (QV_AUTHORITIES_INCLUDE, in QV_GENERATED_DIR): empty without
# QV_CA_FILE. The PEM file is read at configure time; a change to it configures again.
if(NOT QV_UPDATE_SCHEME MATCHES "^(http|https)$")
  message(FATAL_ERROR "QV_UPDATE_SCHEME must be http or https, not \"${QV_UPDATE_SCHEME}\"")
endif()
set(QV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(QV_AUTHORITIES_INCLUDE ${QV_GENERATED_DIR}/authorities.inc)
set(authorities_bytes "")
if(QV_CA_FILE)
  if(NOT QV_UPDATE_SCHEME STREQUAL "https")
    message(FATAL_ERROR "QV_CA_FILE is used only over https: set QV_UPDATE_SCHEME=https too")
  endif()
  get_filename_component(ca_file "${QV_CA_FILE}" ABSOLUTE)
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
# Rewritten only when it changes, so that a new configure does not rebuild everything.
file(WRITE ${QV_AUTHORITIES_INCLUDE}.new
  "/* The bytes of QV_CA_FILE (${QV_CA_FILE}), by cmake/authorities.cmake; none without it. */\n"
  "${authorities_bytes}\n")
configure_file(${QV_AUTHORITIES_INCLUDE}.new ${QV_AUTHORITIES_INCLUDE} COPYONLY)

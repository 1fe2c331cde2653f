# The https programs of a test build, in the same build as everything else so that building
# it rebuilds them too: qv_upd_https is the updater with base/settings.cpp compiled again for
# https, trusting only a throw-away authority made here at configure time, and, where
# QV_HTTPS_TEST_PUBLISH is on, qv_publish_https the same for qv_publish. Sets QV_TEST_TLS,
# the authority's folder (ca.pem, ca.key), for the tests that serve certificates from it.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QV_TEST_TLS ${CMAKE_BINARY_DIR}/tls)
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/e2e/tlskit.py authority ${QV_TEST_TLS}
  RESULT_VARIABLE tlskit_result ERROR_VARIABLE tlskit_error)
if(tlskit_result)
  message(FATAL_ERROR "the https tests' authority could not be made: ${tlskit_error}")
endif()

qv_add_settings(qv_settings_https https ${QV_TEST_TLS}/ca.pem)
add_executable(qv_upd_https ${PROJECT_SOURCE_DIR}/run/main.cpp
  $<TARGET_OBJECTS:qv_settings_https>)
target_link_libraries(qv_upd_https PRIVATE qv_core)
if(QV_HTTPS_TEST_PUBLISH)
  add_executable(qv_publish_https $<TARGET_OBJECTS:qv_publish_parts>
    $<TARGET_OBJECTS:qv_settings_https>)
  target_link_libraries(qv_publish_https PRIVATE qv_core)
endif()

# qv_upd_required: the updater of this build made as QV_REQUIRE_MANIFEST=ON makes it, for the
# cases of a server that offers no signed release manifest to such an updater.
if(NOT QV_PUBLISHER_KEY STREQUAL "")
  qv_add_settings(qv_settings_required "${QV_UPDATE_SCHEME}" "${QV_CA_FILE}" ON)
  add_executable(qv_upd_required ${PROJECT_SOURCE_DIR}/run/main.cpp
    $<TARGET_OBJECTS:qv_settings_required>)
  target_link_libraries(qv_upd_required PRIVATE qv_core)
endif()

# qv_upd_hosts: the updater of this build with a second built-in host after its own, on the
# first of the test's other hosts' ports, for the cases of a primary that fails.
if(QV_TEST_PORT)
  include(${PROJECT_SOURCE_DIR}/cmake/test-ports.cmake)
  string(REPLACE "," ";" host_ports "${QV_TEST_HOST_PORTS}")
  list(GET host_ports 0 second_host_port)
  qv_add_settings(qv_settings_hosts "${QV_UPDATE_SCHEME}" "${QV_CA_FILE}"
    "${QV_REQUIRE_MANIFEST}" "${QV_UPDATE_HOST},127.0.0.1:${second_host_port}")
  add_executable(qv_upd_hosts ${PROJECT_SOURCE_DIR}/run/main.cpp
    $<TARGET_OBJECTS:qv_settings_hosts>)
  target_link_libraries(qv_upd_hosts PRIVATE qv_core)
endif()

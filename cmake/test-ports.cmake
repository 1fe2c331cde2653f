# The loopback ports of the end-to-end tests beside QV_TEST_PORT (the updater's own): the
# other hosts of the multi-host cases listen on QV_TEST_HOST_PORTS, by default the three
# ports after the proxy's (QV_TEST_PORT + 1). Sets QV_TEST_HOST_PORTS (comma-separated) and
# QV_TEST_HOST_PORT_LOCKS, the resource locks of those ports.
if(NOT QV_TEST_HOST_PORTS)
  math(EXPR first_host_port "${QV_TEST_PORT} + 2")
  math(EXPR last_host_port "${QV_TEST_PORT} + 4")
  set(QV_TEST_HOST_PORTS "")
  foreach(port RANGE ${first_host_port} ${last_host_port})
    list(APPEND QV_TEST_HOST_PORTS ${port})
  endforeach()
  string(REPLACE ";" "," QV_TEST_HOST_PORTS "${QV_TEST_HOST_PORTS}")
endif()
string(REPLACE "," ";port_" QV_TEST_HOST_PORT_LOCKS "port_${QV_TEST_HOST_PORTS}")

# Installs the service unit, naming the server where this install's prefix puts it. Run
# at install time, after `unit_template` and `sbindir` have been set.
if(IS_ABSOLUTE "${sbindir}")
  set(server_program "${sbindir}/transaction-server")
else()
  set(server_program "${CMAKE_INSTALL_PREFIX}/${sbindir}/transaction-server")
endif()
set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/transaction-server.service")
message(STATUS "Installing: ${unit}")
configure_file("${unit_template}" "${unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")

# Run when installing (see CMakeLists.txt here): places the files whose folder
# depends on the install prefix, and writes the service unit with the paths
# of that prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
  set(sysconf_dir /etc)
  set(zsh_dir /usr/share/zsh/vendor-completions)
else()
  set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
  set(sysconf_dir ${CMAKE_INSTALL_PREFIX}/etc)
  set(zsh_dir ${CMAKE_INSTALL_PREFIX}/share/zsh/site-functions)
endif()

if(TOLVEK_PART STREQUAL "server")
  set(BINDIR ${CMAKE_INSTALL_PREFIX}/${TOLVEK_BINDIR})
  set(SYSCONFDIR ${sysconf_dir})
  configure_file(${TOLVEK_DIST_DIR}/tolvek-server.service.in
    ${TOLVEK_DIST_BINARY_DIR}/install${CMAKE_INSTALL_PREFIX}/tolvek-server.service @ONLY)
  file(INSTALL ${TOLVEK_DIST_BINARY_DIR}/install${CMAKE_INSTALL_PREFIX}/tolvek-server.service
    DESTINATION ${unit_dir} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(INSTALL ${TOLVEK_DIST_DIR}/tolvek-server.default
    DESTINATION ${sysconf_dir}/default RENAME tolvek-server
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
else()
  file(INSTALL ${TOLVEK_DIST_DIR}/completion/_tolvek-cli
    DESTINATION ${zsh_dir} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

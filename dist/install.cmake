# Installs the systemd units and the defaults file. Run at install time, so
# that the paths written into valmond.service follow the prefix the install
# uses (`cmake --install --prefix`), not only the one configured.
#
# Set by the caller: VALMOND_SOURCE_DIR, VALMOND_BINDIR, VALMOND_SYSCONFDIR,
# VALMOND_UNIT_DIR (each relative to the prefix, or absolute), and
# VALMOND_WORK_DIR (in the build tree, for the configured unit).

# The absolute form of `dir`, as GNUInstallDirs makes it: below the prefix,
# except that the system prefixes keep their configuration in /etc.
function(valmond_full_dir out dir kind)
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  elseif(kind STREQUAL "sysconf" AND CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
    set(full "/${dir}")
  elseif(kind STREQUAL "sysconf" AND CMAKE_INSTALL_PREFIX MATCHES "^/opt/")
    set(full "/${dir}${CMAKE_INSTALL_PREFIX}")
  else()
    set(full "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  string(REGEX REPLACE "//+" "/" full "${full}")
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

valmond_full_dir(bindir "${VALMOND_BINDIR}" bin)
valmond_full_dir(sysconfdir "${VALMOND_SYSCONFDIR}" sysconf)
valmond_full_dir(unitdir "${VALMOND_UNIT_DIR}" unit)

set(VALMOND_BINARY "${bindir}/valmond")
set(VALMOND_DEFAULTS_FILE "${sysconfdir}/default/valmond")
set(configured "${VALMOND_WORK_DIR}/valmond.service")
configure_file("${VALMOND_SOURCE_DIR}/dist/systemd/valmond.service.in" "${configured}" @ONLY)

file(INSTALL "${configured}"
     "${VALMOND_SOURCE_DIR}/dist/systemd/valmond.timer"
     "${VALMOND_SOURCE_DIR}/dist/systemd/valmond-failed.service"
     DESTINATION "${unitdir}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${VALMOND_SOURCE_DIR}/dist/default/valmond"
     DESTINATION "${sysconfdir}/default" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Runs at install time, when CMAKE_INSTALL_PREFIX (and DESTDIR) are final. Set by
# the caller: QZ_PACKAGING_DIR, QZ_DOCS, QZ_MAN_PAGES (the folder of the manual
# pages), QZ_WORK_DIR, QZ_DAEMONS and the directories QZ_SBINDIR, QZ_SYSCONFDIR,
# QZ_DOCDIR, QZ_DATADIR, QZ_MANDIR, QZ_SYSTEMD_UNITDIR and QZ_SYSUSERSDIR, each
# relative to the prefix or absolute.

# A directory below the prefix, or the directory itself when it is absolute.
function(qz_full_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# The configuration directory as the GNU conventions place it: /etc for the
# prefixes / and /usr, /etc/opt/<name> for /opt/<name>, else below the prefix.
# The daemons read /etc/<name>.conf whatever the prefix.
function(qz_full_sysconfdir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  elseif(dir STREQUAL "etc" AND CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
    set(${out} "/etc" PARENT_SCOPE)
  elseif(dir STREQUAL "etc" AND CMAKE_INSTALL_PREFIX MATCHES "^/opt/(.+[^/])/?$")
    set(${out} "/etc/opt/${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

qz_full_dir(sbindir "${QZ_SBINDIR}")
qz_full_dir(docdir "${QZ_DOCDIR}")
qz_full_dir(datadir "${QZ_DATADIR}")
qz_full_dir(mandir "${QZ_MANDIR}")
qz_full_dir(unitdir "${QZ_SYSTEMD_UNITDIR}")
qz_full_dir(sysusersdir "${QZ_SYSUSERSDIR}")
qz_full_sysconfdir(sysconfdir "${QZ_SYSCONFDIR}")

# Units: the sources name the Debian paths; point them at this installation's.
file(MAKE_DIRECTORY "${QZ_WORK_DIR}")
set(units)
foreach(daemon IN LISTS QZ_DAEMONS)
  file(READ "${QZ_PACKAGING_DIR}/systemd/${daemon}.service" unit)
  string(REPLACE "ExecStart=/usr/sbin/" "ExecStart=${sbindir}/" unit "${unit}")
  string(REPLACE "file:/usr/share/doc/velmoor_daemons/" "file:${docdir}/" unit "${unit}")
  file(WRITE "${QZ_WORK_DIR}/${daemon}.service" "${unit}")
  list(APPEND units "${QZ_WORK_DIR}/${daemon}.service")
endforeach()
file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES ${units}
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL DESTINATION "${sysusersdir}" TYPE FILE
     FILES "${QZ_PACKAGING_DIR}/sysusers.d/velmoor.conf"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Example configurations. They hold passwords once filled in: 0600. A file an
# operator already has is never replaced; the example stays in the documentation.
foreach(daemon IN LISTS QZ_DAEMONS)
  set(example "${QZ_PACKAGING_DIR}/etc/${daemon}.conf")
  set(target "$ENV{DESTDIR}${sysconfdir}/${daemon}.conf")
  if(EXISTS "${target}")
    message(STATUS "Keeping: ${target} (the example is in ${docdir}/examples)")
  else()
    file(INSTALL DESTINATION "${sysconfdir}" TYPE FILE FILES "${example}"
         PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  file(INSTALL DESTINATION "${docdir}/examples" TYPE FILE FILES "${example}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

file(INSTALL DESTINATION "${docdir}" TYPE FILE FILES ${QZ_DOCS}
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The alerting rules, for the Prometheus server's rule_files (the monitoring host
# may read them from here or take a copy). Under the package's name, as Debian and
# the RPM install them.
file(INSTALL DESTINATION "${datadir}/velmoor-daemons/prometheus" TYPE FILE
     FILES "${QZ_PACKAGING_DIR}/prometheus/velmoor.rules.yml"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The manual pages: <daemon>(8) and <daemon>.conf(5), plain roff.
foreach(daemon IN LISTS QZ_DAEMONS)
  file(INSTALL DESTINATION "${mandir}/man8" TYPE FILE FILES "${QZ_MAN_PAGES}/${daemon}.8"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(INSTALL DESTINATION "${mandir}/man5" TYPE FILE FILES "${QZ_MAN_PAGES}/${daemon}.conf.5"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

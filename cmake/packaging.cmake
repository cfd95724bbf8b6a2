# The installed layout and its Debian packages.
#
# Programs that work together share a program folder, as they find each other beside themselves:
# the client with its wizard, remote control and control panel in <root>/client, the server with
# its companions in <root>/server, the console in <root>/console (<root> is TAVREL_PROGRAM_ROOT,
# /opt/tavrel unless set). The folders are root's: each user's tables and logs go to that user's
# data folder (platform/user_data_folder.h). Desktop entries, icons and the
# sysctl.d drop-in go below the install prefix, systemd units to the system's unit folder.
#
#   cmake --install build                        # as root: the whole suite
#   DESTDIR=/tmp/root cmake --install build      # the same below /tmp/root
#   cpack --config build/CPackConfig.cmake       # tavrel-client, -server, -console, -sdk .deb files
include(GNUInstallDirs)

set(TAVREL_PROGRAM_ROOT /opt/tavrel CACHE PATH "Folder of the installed program folders")
set(TAVREL_UNIT_DIR /lib/systemd/system CACHE PATH "Folder of the installed systemd units")
set(TAVREL_CLIENT_FOLDER ${TAVREL_PROGRAM_ROOT}/client)
set(TAVREL_SERVER_FOLDER ${TAVREL_PROGRAM_ROOT}/server)
set(TAVREL_CONSOLE_FOLDER ${TAVREL_PROGRAM_ROOT}/console)

# Installs the targets of <component> that this build makes into <folder>.
function(tavrel_install_programs component folder)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      install(TARGETS ${target} RUNTIME DESTINATION ${folder} COMPONENT ${component})
    endif()
  endforeach()
endfunction()

# Installs a desktop entry whose Exec names a program of <folder>: the programs find their folder
# from the path they were started by, so the entry names the full path.
function(tavrel_install_desktop component folder file)
  if(NOT EXISTS ${file})
    return()
  endif()
  file(READ ${file} text)
  string(REGEX REPLACE "(^|\n)Exec=([^ \n/]+)" "\\1Exec=${folder}/\\2" text "${text}")
  get_filename_component(name ${file} NAME)
  set(out ${CMAKE_BINARY_DIR}/packaging/${component}/${name})
  file(GENERATE OUTPUT ${out} CONTENT "${text}")
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT ${component})
endfunction()

function(tavrel_install_icons component)
  foreach(file IN LISTS ARGN)
    if(EXISTS ${file})
      install(FILES ${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT ${component})
    endif()
  endforeach()
endfunction()

# ---- client: Tavrel, TavrelHeadless, TavrelWiz, TavrelRem, TavrelCP; lumivar ----
tavrel_install_programs(client ${TAVREL_CLIENT_FOLDER} Tavrel TavrelHeadless TavrelWiz TavrelRem TavrelCP)
install(FILES ${CMAKE_SOURCE_DIR}/client/windows/sounds/ONLINE.WAV ${CMAKE_SOURCE_DIR}/client/windows/sounds/OFFLINE.WAV
        DESTINATION ${TAVREL_CLIENT_FOLDER} COMPONENT client)
if(TARGET TavrelWiz)
  # The wizard tests servers through the client protocol component, kept in its folder: a run
  # path to root's folder only, as the client's postinst keeps it.
  set_target_properties(TavrelWiz PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS tavrel_sdk LIBRARY DESTINATION ${TAVREL_CLIENT_FOLDER} NAMELINK_SKIP COMPONENT client)
endif()
if(TARGET lumivar)
  # Its unit starts it from the system's program folder.
  install(TARGETS lumivar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
  install(FILES ${CMAKE_SOURCE_DIR}/remote/lumivar/lumivar.service DESTINATION ${TAVREL_UNIT_DIR} COMPONENT client)
endif()
foreach(entry client/program/tavrel.desktop wizard/connection/TavrelWiz.desktop
              remote/program/tavrelrem.desktop controlpanel/window/tavrel-controlpanel.desktop)
  tavrel_install_desktop(client ${TAVREL_CLIENT_FOLDER} ${CMAKE_SOURCE_DIR}/${entry})
endforeach()
tavrel_install_icons(client ${CMAKE_SOURCE_DIR}/client/windows/icons/tavrel.svg
  ${CMAKE_SOURCE_DIR}/wizard/connection/TavrelWiz.svg ${CMAKE_SOURCE_DIR}/remote/program/tavrelrem.svg
  ${CMAKE_SOURCE_DIR}/controlpanel/window/tavrel-controlpanel.svg)

# ---- server: TavrelS and its companions, the units (the service reserves the ports, the socket binds them) ----
tavrel_install_programs(server ${TAVREL_SERVER_FOLDER} TavrelS TavrelSA TavrelSV TavrelSWiz TavrelSP)
install(FILES ${CMAKE_SOURCE_DIR}/server/programs/tavrel-server.service
              ${CMAKE_SOURCE_DIR}/server/programs/tavrel-server.socket DESTINATION ${TAVREL_UNIT_DIR} COMPONENT server)
foreach(entry tavrel-server-viewer tavrel-server-wizard tavrel-overview)
  tavrel_install_desktop(server ${TAVREL_SERVER_FOLDER} ${CMAKE_SOURCE_DIR}/setup/desktop/${entry}.desktop)
endforeach()
tavrel_install_icons(server ${CMAKE_SOURCE_DIR}/setup/icons/tavrel-viewer.svg ${CMAKE_SOURCE_DIR}/setup/icons/tavrel-setup.svg
  ${CMAKE_SOURCE_DIR}/setup/icons/tavrel-overview.svg)

# ---- console ----
tavrel_install_programs(console ${TAVREL_CONSOLE_FOLDER} TavrelCon)
tavrel_install_desktop(console ${TAVREL_CONSOLE_FOLDER} ${CMAKE_SOURCE_DIR}/console/program/tavrelcon.desktop)
tavrel_install_icons(console ${CMAKE_SOURCE_DIR}/console/program/tavrelcon.svg)

# ---- the Debian packages ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrel)
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_CONTACT "Tavrel maintainers <tavrel@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Enterprise messaging and alerting for local networks")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server console sdk)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The client's folder holds the component privately; the packages never share a file.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${TAVREL_CLIENT_FOLDER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME tavrel-client)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tavrel-server)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME tavrel-console)
set(CPACK_DEBIAN_SDK_PACKAGE_NAME tavrel-sdk)
set(CPACK_DEBIAN_SDK_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "Tavrel client, connection wizard, remote control and control panel")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "Tavrel relay server with its viewer, setup wizard and overview")
set(CPACK_COMPONENT_CONSOLE_DESCRIPTION "Tavrel server console")
set(CPACK_COMPONENT_SDK_DESCRIPTION "Tavrel client protocol component: library, headers, CMake and pkg-config files")
# Qt finds the X11 platform plugin at run time only.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, qt6-qpa-plugins")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "adduser, qt6-qpa-plugins")
foreach(script server/postinst server/prerm server/postrm client/postinst)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/${script}.in ${CMAKE_BINARY_DIR}/packaging/deb/${script} @ONLY)
endforeach()
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/deb/server/postinst
    ${CMAKE_BINARY_DIR}/packaging/deb/server/prerm ${CMAKE_BINARY_DIR}/packaging/deb/server/postrm)
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/deb/client/postinst)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

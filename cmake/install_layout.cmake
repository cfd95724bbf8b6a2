# Where an install puts the programs, known before the tests that check the installed tree.
#
# Programs that work together share a program folder, as they find each other beside themselves:
# the client with its wizard, remote control and control panel in <prefix>/lib/tavrel/client, the
# server with its companions in <prefix>/lib/tavrel/server, the console in
# <prefix>/lib/tavrel/console. /usr/bin starts each of them by its full path, so that a program
# started by its command name still finds its folder.
include(GNUInstallDirs)

set(TAVREL_PROGRAM_DIR lib/tavrel CACHE PATH "Folder of the installed program folders, below the install prefix")
if(IS_ABSOLUTE ${TAVREL_PROGRAM_DIR})
  set(TAVREL_PROGRAM_ROOT ${TAVREL_PROGRAM_DIR})
else()
  set(TAVREL_PROGRAM_ROOT ${CMAKE_INSTALL_PREFIX}/${TAVREL_PROGRAM_DIR})
endif()
set(TAVREL_CLIENT_FOLDER ${TAVREL_PROGRAM_ROOT}/client)
set(TAVREL_SERVER_FOLDER ${TAVREL_PROGRAM_ROOT}/server)
set(TAVREL_CONSOLE_FOLDER ${TAVREL_PROGRAM_ROOT}/console)
# The folders of an earlier layout, which a package upgrade empties into the ones above.
set(TAVREL_OLD_PROGRAM_ROOT /opt/tavrel)

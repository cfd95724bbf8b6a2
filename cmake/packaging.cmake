# The installed layout and its Debian packages.
#
# The program folders (cmake/install_layout.cmake) are root's: each user's tables and logs go to
# that user's data folder (platform/user_data_folder.h), settings to the user's config folder.
# The commands in /usr/bin, desktop entries, icons, manual pages, the help pages, sounds, package
# documents and the SDK go below the install prefix (/usr unless set, as in the packages),
# systemd units to the system's unit folder.
#
#   cmake --install build                        # as root: the whole suite
#   DESTDIR=/tmp/root cmake --install build      # the same below /tmp/root
#   cpack --config build/CPackConfig.cmake       # tavrel-client, -server, -console, -sdk .deb files
set(TAVREL_UNIT_DIR /lib/systemd/system CACHE PATH "Folder of the installed systemd units")

# Installs the targets of <component> that this build makes into <folder>.
# Each has its command in /usr/bin: a program finds its folder from the path it was started by,
# so the command starts it by its full path rather than being a link to it.
function(tavrel_install_programs component folder)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      install(TARGETS ${target} RUNTIME DESTINATION ${folder} COMPONENT ${component})
      set(command ${CMAKE_BINARY_DIR}/packaging/bin/${target})
      file(GENERATE OUTPUT ${command} CONTENT "#!/bin/sh\nexec ${folder}/${target} \"$@\"\n"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      install(PROGRAMS ${command} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
    endif()
  endforeach()
endfunction()

# Installs a systemd unit whose ExecStart (and any ExecStartPre that runs it) names <program>
# wherever it is installed.
function(tavrel_install_unit component file program path)
  file(READ ${file} unit)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  string(REGEX REPLACE "(^|\n)(ExecStart(Pre)?=[-+@!:]*)/[^ \n]*/${program}( |\n)" "\\1\\2${path}\\4" unit "${unit}")
  get_filename_component(name ${file} NAME)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/${component}/${name} CONTENT "${unit}")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${component}/${name} DESTINATION ${TAVREL_UNIT_DIR} COMPONENT ${component})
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
              ${CMAKE_SOURCE_DIR}/client/windows/help/Tavrel.html
        DESTINATION ${TAVREL_CLIENT_FOLDER} COMPONENT client)
# The wizard tests servers through the client protocol component of the SDK package, found in
# the system's library folder: no run path of its own.
if(TARGET lumivar)
  # Its unit starts it from where it is installed.
  install(TARGETS lumivar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
  tavrel_install_unit(client ${CMAKE_SOURCE_DIR}/remote/lumivar/lumivar.service lumivar ${CMAKE_INSTALL_FULL_BINDIR}/lumivar)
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
tavrel_install_unit(server ${CMAKE_SOURCE_DIR}/server/programs/tavrel-server.service TavrelS ${TAVREL_SERVER_FOLDER}/TavrelS)
install(FILES ${CMAKE_SOURCE_DIR}/server/programs/tavrel-server.socket DESTINATION ${TAVREL_UNIT_DIR} COMPONENT server)
foreach(entry tavrel-server-viewer tavrel-server-wizard tavrel-overview)
  tavrel_install_desktop(server ${TAVREL_SERVER_FOLDER} ${CMAKE_SOURCE_DIR}/setup/desktop/${entry}.desktop)
endforeach()
tavrel_install_icons(server ${CMAKE_SOURCE_DIR}/setup/icons/tavrel-viewer.svg ${CMAKE_SOURCE_DIR}/setup/icons/tavrel-setup.svg
  ${CMAKE_SOURCE_DIR}/setup/icons/tavrel-overview.svg)

# ---- console ----
tavrel_install_programs(console ${TAVREL_CONSOLE_FOLDER} TavrelCon)
if(TARGET TavrelCon)
  install(FILES ${CMAKE_SOURCE_DIR}/console/help/Server.html DESTINATION ${TAVREL_CONSOLE_FOLDER} COMPONENT console)
endif()
tavrel_install_desktop(console ${TAVREL_CONSOLE_FOLDER} ${CMAKE_SOURCE_DIR}/console/program/tavrelcon.desktop)
tavrel_install_icons(console ${CMAKE_SOURCE_DIR}/console/program/tavrelcon.svg)

# ---- manual pages: one short page a program, in its package ----
# Each entry: component, program, section, summary, switches, description. The switches are
# those the program's own parser reads, no more and no fewer (tests/install/man_pages_test.sh
# compares them).
set(TAVREL_CLIENT_SWITCHES "[/SERVER=address] [/LOCATION=name] [/PEER] [/ACCOUNT=account] [/PASSWORD=password] \
[/MESSAGE=file] [/FILE=file] [/MACRO=id] [/UNLOAD] [/ALREADY] [/SUPPRESS] [/WAIT=seconds] \
[/MULTICAST] [/BROADCAST] [/MULTIADDR=address] [/MULTITTL=hops] \
[/BROADADDR=address] [/BROADADDR+=address] [/BROADADDR\\-=address] \
[/BROADADDRIPX=address] [/BROADADDRIPX+=address] [/BROADADDRIPX\\-=address] [/UDPBUFFER=bytes] \
[/TCP_PACKET=bytes] [/TCP_BUFFER=bytes] [/TCP_KEEPALIVE_ACTIVE=seconds] [/TCP_KEEPALIVE_NORMAL=seconds] \
[/TCP_BASEPORT=port] [/TCP_RECONNECT=seconds] [/ADVERTISE=number]")
set(TAVREL_MANUAL_PAGES
  "client|Tavrel|1|Tavrel messaging and alerting client|${TAVREL_CLIENT_SWITCHES}|The client: messages with receipts, presence, chat rooms and alerts. /ACCOUNT and /PASSWORD log on with that account where the server asks for one. Every user of this computer can read /PASSWORD in the list of processes, so leave it out and answer the logon prompt instead. /SERVER picks the location with that server, the same host and port (an address without a port has port 35000), /LOCATION the location of that name. Where none has it the client says so in its log and runs without a server. A /SERVER value that is no server address (a host name or IPv4 address, followed by a colon and a port from 1 to 65535 where that is not 35000) is refused with a line on standard error and exit code 2, and nothing starts. A switch the client does not know is named on standard error and ignored. /MESSAGE sends the message file and quits: with /SERVER or /LOCATION its exit code is 0 only once that location's server took the message, and 1 where no location has that address or name (saying so), the message file cannot be read (naming it), no server answered or the server refused the message. Without either it sends to the clients on the LAN, and 0 says the message went out. /MACRO hands the message macro with that ID (the value its desktop shortcut gives) to this user's running client and ends, with 0 once that client has the request and 1 where none runs. The client runs the macro: an ID no macro has does nothing there."
  "client|TavrelHeadless|1|Tavrel client without windows|${TAVREL_CLIENT_SWITCHES} [/SETSERVER=address] [/PASSWORDFILE=file]|The client for hosts without a display: it keeps presence and files, acknowledges messages, and prints READY on standard output once it runs. /ACCOUNT and /PASSWORD log on with that account where the server asks for one. Every user of this computer can read /PASSWORD in the list of processes. /PASSWORDFILE takes the password from the first line of the file instead, which must be the user's own and no one else's to read (chmod 600): one that others may read is refused with a line on standard error and exit code 2. /PASSWORDFILE=- reads it from standard input, without echo on a terminal. /SETSERVER saves the address (a host name or IPv4 address, followed by a colon and the port where that is not 35000) as the server of the location Default, as the connection wizard TavrelWiz does on a desktop, and starts on it. Later starts use that location without the switch while it is the only one (/LOCATION=Default chooses it among several). /SERVER picks the location with that server, the same host and port (an address without a port has port 35000), /LOCATION the location of that name. Where none has it the client says so on standard error and runs without a server. A /SETSERVER or /SERVER value that is no such address (empty, a host that is neither a host name nor an IPv4 address, a port outside 1 to 65535) is refused with a line on standard error that says why and exit code 2: nothing starts and no location changes. A switch the client does not know is named on standard error and ignored. /MESSAGE sends the message file and quits, printing nothing but why it failed: with /SERVER or /LOCATION its exit code is 0 only once that location's server took the message, and 1 where no location has that address or name, the message file cannot be read (its name is given), no server answered or the server refused the message. Without either it sends to the clients on the LAN, and 0 says the message went out."
  "client|TavrelWiz|1|Tavrel connection wizard|[/PROGRAM=file]|Asks for the address of a Tavrel server, tests the server there through the client protocol and saves it as the location the user's client reads. /PROGRAM names the client program it starts afterwards."
  "client|TavrelRem|1|Tavrel remote control|[/STANDALONE] [/CONNECT[=host:port]] [/FILE=file] [/CAPTION=text] [/NAME=name] [/MACHINE=name] [/LOCALHOST=address] [/BASEPORT=port] [/TCP_BASEPORT=port] [/TIMER=milliseconds] [/NOCLIENT] [/CLOSE] [/SILENT] [/NOTIFY] [/NOMOUSE] [/NOKEYBOARD] [/NOLUMIVAR] [/WALLPAPER] [/CURSOR] [/APPSHARE] [/PASSWORD=password] [/TOKEN=token] [/MAIN2=caption] [/CLIENT\\fIn\\fR=caption]|Shows and controls another computer's screen on request of its user. /PASSWORD and /TOKEN count only in a /FILE file that only its owner can read, or from the environment (TAVREL_REM_PASSWORD, TAVREL_REM_TOKEN)."
  "client|TavrelCP|1|Tavrel policy control panel|[file]|Edits the settings block that the administrator sets for the clients of this computer. A client program file named on the command line opens at once, as File > Open opens it."
  "client|lumivar|8|Tavrel input service for the log-on screen|[\\-\\-display=display] [\\-\\-host\\-user=user] [\\-\\-port=port]\n.br\n.B lumivar\n/install [/silent]|Replays the input a remote-control host forwards on the display manager's greeter display, through XTest: the display \\-\\-display names, else the one DISPLAY names. It listens on 127.0.0.1, UDP port 30010 unless \\-\\-port says another, and takes datagrams only from sockets of root or of the host user, the user \\-\\-host\\-user names (by name or number, root's alone without it). The unit lumivar.service starts it with the settings LUMIVAR_DISPLAY and LUMIVAR_HOST_USER of /etc/default/lumivar. /install writes that unit into /etc/systemd/system and enables it, saying whether it could unless /silent is given."
  "server|TavrelS|1|Tavrel store-and-forward relay server|[/DATA=folder] [/TCP_PACKET=bytes] [/TCP_TIMEOUT=milliseconds] [/SYNC_COMMITS=0] [/PORTS=file]|The server: it relays and keeps messages, presence and files for its clients. Installed as tavrel-server.service, it runs as the account tavrel with its tables and log in /var/lib/tavrel/server. What it acknowledges is on the disk first. /SYNC_COMMITS=0 leaves its commits to the system's cache, faster, but a power cut may then lose the messages acknowledged in the moments before it. /PORTS writes the ports the server is set to into the file, joined by commas, and starts no server: the unit runs it before each start to keep those ports out of the range the kernel picks local ports from."
  "server|TavrelSA|1|Tavrel server application with a tray icon|[/DATA=folder] [/TCP_PACKET=bytes] [/TCP_TIMEOUT=milliseconds] [/SYNC_COMMITS=0]|The server run as a desktop program, in the tray: its menu's Exit stops it. On a desktop without a tray it shows a window with its status and an Exit button instead, and closing that window stops the server too."
  "server|TavrelSV|1|Tavrel server viewer|[/PORT=port] [/MAX_LINES=lines]|Shows the log lines a server on this computer sends as datagrams to 127.0.0.1, UDP port 35003 unless /PORT says another, keeping the last 1000 unless /MAX_LINES says how many. The datagrams carry the users' ids hidden: a user who may read the server's log (its own user, root, a member of the group tavrel) gets the whole lines on the server's channel of the port. It lives in the tray."
  "server|TavrelSWiz|1|Tavrel server setup wizard||Sets up the server on this computer: asks whether it runs as a system service (installed with systemctl, as root) or as a program, and whether the server viewer runs, starts them, waits for the server to answer on its client port and lists the addresses of this computer's network interfaces that clients give. On Finish it starts the product overview, once for each user."
  "server|TavrelSP|1|Tavrel server overview||The product overview: a show of what Tavrel does, which the server setup wizard starts when it finishes."
  "console|TavrelCon|1|Tavrel server console|[/TCP_BASEPORT=port] [/TCP_PACKET=bytes] [/TCP_BUFFER=bytes]|Logs on to servers as their administrator: their users, groups, profiles, pipes with a graph of each pipe's traffic, system accounts, chat rooms and settings (among them whether the server writes its log file). Without console accounts a server takes a console without an account only through 127.0.0.1 on the server itself, run as root or as the server's user, and refuses one that comes through the server's own LAN address with the words: connect to 127.0.0.1 on the server, or use a console account.")
# The variables each program reads, named in its page's ENVIRONMENT (tests/install/man_pages_test.sh
# finds every variable the sources read on some page, and those of a program's own sources on
# its page). TAVREL_MAN_ENV_<program>_<variable> words one for that program alone.
set(TAVREL_MAN_ENV_XDG_DATA_HOME [[The user's data folder is \fI$XDG_DATA_HOME/Corvane/\fR
(\fI~/.local/share/Corvane/\fR where it is unset).]])
set(TAVREL_MAN_ENV_XDG_CONFIG_HOME [[The user's saved settings (window places, options) are in
\fI$XDG_CONFIG_HOME/Corvane/\fR (\fI~/.config/Corvane/\fR where it is unset).]])
set(TAVREL_MAN_ENV_XDG_CONFIG_DIRS [[The first of its folders (\fI/etc/xdg\fR where it is unset) holds, in
\fICorvane/\fR, what the administrator sets for every user.]])
set(TAVREL_MAN_ENV_TAVREL_LOCK_DIR [[The folder of the single-instance locks, of the client's control
channel and of the names by which the programs find each other's windows, in place of
\fI$XDG_RUNTIME_DIR\fR (or \fItavrel\fR in the user's cache folder); made when missing. It must be the
user's own and no one else's to write, or it is not used.]])
set(TAVREL_MAN_ENV_XDG_RUNTIME_DIR [[The folder of the single-instance locks unless TAVREL_LOCK_DIR names
one; where neither is set (or it is not the user's own), \fItavrel\fR in the user's cache folder
(see XDG_CACHE_HOME), made for the user alone.]])
set(TAVREL_MAN_ENV_XDG_CACHE_HOME [[Where neither TAVREL_LOCK_DIR nor XDG_RUNTIME_DIR names a folder of
the user's own, the locks go into \fI$XDG_CACHE_HOME/tavrel\fR (\fI~/.cache/tavrel\fR where it is
unset), made for the user alone. Only an account without a home of its own falls back on
\fItavrel\-\fRUID in \fI$TMPDIR\fR: one another user made first is not used, and the start says so.]])
set(TAVREL_MAN_ENV_TAVREL_FIXED_KEY_FILE [[The file that holds this site's fixed key text, one line of 57
printable characters (\fI/etc/tavrel/fixed\-key\fR where it is unset); the built-in text where
the file has none. Clients, servers and consoles that talk to each other need the same one.]])
set(TAVREL_MAN_ENV_TAVREL_CONTROL_PORT [[The client's control port (UDP on 127.0.0.1, 35007 where it is
unset): a second start hands its request (/UNLOAD, /MACRO) to the running client on the channel
of that port beside the single-instance lock; datagrams on the port itself are not obeyed.]])
set(TAVREL_MAN_ENV_TMPDIR [[The folder of the program's temporary files (\fI/tmp\fR where it is unset),
and of its \fItavrel\-\fRUID folder of locks where neither a runtime folder nor the home gives one.]])
set(TAVREL_MAN_ENV_LISTEN_FDS [[With LISTEN_PID, the ports systemd's socket unit bound and hands over
(\fBtavrel\-server.socket\fR): the server takes those instead of binding its own.]])
set(TAVREL_MAN_ENV_LISTEN_PID [[The process the handed-over ports are for; they count only where it is
the server's own.]])
set(TAVREL_MAN_ENV_NOTIFY_SOCKET [[Where the server tells systemd that it is ready and how its start goes.]])
set(TAVREL_MAN_ENV_RUNTIME_DIRECTORY [[The unit's runtime folder: the server's instance lock goes there
(unless TAVREL_LOCK_DIR names a folder).]])
set(TAVREL_MAN_ENV_TavrelS_TAVREL_LOCK_DIR [[The folder of the server's machine-wide lock, in place of the
service's runtime folder (\fI/run/tavrel\-server\fR), \fI$XDG_RUNTIME_DIR/tavrel\-server\fR or
\fI$TMPDIR/tavrel\-server\-\fRUID (see LOCKS).]])
set(TAVREL_MAN_ENV_TavrelS_TMPDIR [[Where no runtime folder is set, the server's machine-wide lock goes into
its \fItavrel\-server\-\fRUID folder (\fI/tmp\fR where it is unset; see LOCKS).]])
set(TAVREL_MAN_ENV_TavrelSA_TMPDIR "${TAVREL_MAN_ENV_TavrelS_TMPDIR}")
set(TAVREL_MAN_ENV_TavrelSA_TAVREL_LOCK_DIR "${TAVREL_MAN_ENV_TavrelS_TAVREL_LOCK_DIR}")
set(TAVREL_MAN_ENV_TavrelS_XDG_RUNTIME_DIR [[The server's machine-wide lock goes into its \fItavrel\-server\fR
folder where TAVREL_LOCK_DIR names none and the service's runtime folder is not there (see
LOCKS).]])
set(TAVREL_MAN_ENV_TavrelSA_XDG_RUNTIME_DIR "${TAVREL_MAN_ENV_TavrelS_XDG_RUNTIME_DIR}")
set(TAVREL_MAN_ENV_TAVREL_REM_PASSWORD [[The remote-control password, as /PASSWORD gives it in a /FILE file
that only its owner can read.]])
set(TAVREL_MAN_ENV_TAVREL_REM_TOKEN [[A one-time viewer token this host admits, as /TOKEN gives it in
such a file.]])
set(TAVREL_MAN_ENV_TAVREL_LUMIVAR_PORT [[The UDP port on 127.0.0.1 where the host finds lumivar (30010
where it is unset).]])
set(TAVREL_MAN_ENV_XDG_SEAT [[The seat whose log-on screen the host watches for (\fIseat0\fR where it is
unset).]])
set(TAVREL_MAN_ENV_DISPLAY [[The display lumivar replays input on where \-\-display names none.]])
set(TAVREL_MAN_ENV_XAUTHORITY [[The authority file of that display, where its X server asks for one.]])
set(TAVREL_MAN_ENV_TAVREL_LOGON_PACE_SCALE [[For tests: a factor from 0.001 to 1 by which the waits
between logon attempts after failures (1 to 60 seconds) and the time a failure takes to count
half (ten minutes) are shortened. Unset (or any other value), the server keeps its full waits.]])
set(TAVREL_MAN_ENV_TAVREL_STAGING_BUDGET [[For tests: a smaller bound, in bytes, of what the logged\-on links
hold staged together (64 MiB). Unset (or any other value), the server keeps its bound.]])
set(TAVREL_MAN_ENV_TEXT_VARIABLES [[Any other variable a text of the settings block or of a remote
command names as %NAME% stands there with its value.]])
set(client_environment XDG_DATA_HOME XDG_CONFIG_HOME XDG_CONFIG_DIRS TAVREL_LOCK_DIR XDG_RUNTIME_DIR
    XDG_CACHE_HOME TAVREL_CONTROL_PORT TAVREL_FIXED_KEY_FILE TMPDIR)
set(server_environment LISTEN_FDS LISTEN_PID RUNTIME_DIRECTORY TAVREL_LOCK_DIR XDG_RUNTIME_DIR TMPDIR XDG_DATA_HOME
    TAVREL_FIXED_KEY_FILE)
set(TAVREL_MAN_ENVIRONMENT_Tavrel ${client_environment})
set(TAVREL_MAN_ENVIRONMENT_TavrelHeadless ${client_environment})
set(TAVREL_MAN_ENVIRONMENT_TavrelWiz XDG_DATA_HOME TAVREL_LOCK_DIR XDG_RUNTIME_DIR XDG_CACHE_HOME TMPDIR TAVREL_CONTROL_PORT
    TAVREL_FIXED_KEY_FILE)
set(TAVREL_MAN_ENVIRONMENT_TavrelRem TAVREL_REM_PASSWORD TAVREL_REM_TOKEN TAVREL_LUMIVAR_PORT XDG_SEAT XDG_DATA_HOME
    XDG_CONFIG_HOME TAVREL_LOCK_DIR XDG_RUNTIME_DIR XDG_CACHE_HOME TMPDIR TAVREL_FIXED_KEY_FILE)
set(TAVREL_MAN_ENVIRONMENT_TavrelCP XDG_DATA_HOME XDG_CONFIG_HOME TAVREL_FIXED_KEY_FILE)
set(TAVREL_MAN_ENVIRONMENT_lumivar DISPLAY XAUTHORITY)
set(TAVREL_MAN_ENVIRONMENT_TavrelS ${server_environment} TAVREL_LOGON_PACE_SCALE TAVREL_STAGING_BUDGET NOTIFY_SOCKET)
set(TAVREL_MAN_ENVIRONMENT_TavrelSA ${server_environment} TAVREL_LOGON_PACE_SCALE TAVREL_STAGING_BUDGET)
set(TAVREL_MAN_ENVIRONMENT_TavrelSV XDG_DATA_HOME XDG_CONFIG_HOME TAVREL_LOCK_DIR XDG_RUNTIME_DIR XDG_CACHE_HOME TMPDIR)
set(TAVREL_MAN_ENVIRONMENT_TavrelSWiz XDG_DATA_HOME XDG_CONFIG_HOME TAVREL_LOCK_DIR XDG_RUNTIME_DIR XDG_CACHE_HOME
    TMPDIR)
set(TAVREL_MAN_ENVIRONMENT_TavrelSP XDG_DATA_HOME TAVREL_LOCK_DIR XDG_RUNTIME_DIR XDG_CACHE_HOME TMPDIR)
set(TAVREL_MAN_ENVIRONMENT_TavrelCon XDG_DATA_HOME XDG_CONFIG_HOME TAVREL_FIXED_KEY_FILE)

# The user's settings files each program writes (below ~/.config/Corvane/) and its data folder
# (below ~/.local/share/Corvane/) with what it keeps there.
set(TAVREL_MAN_SETTINGS_Tavrel Tavrel)
set(TAVREL_MAN_SETTINGS_TavrelHeadless Tavrel)
set(TAVREL_MAN_SETTINGS_TavrelRem TavrelRem)
set(TAVREL_MAN_SETTINGS_TavrelCP TavrelCP Tavrel)
set(TAVREL_MAN_SETTINGS_TavrelCon TavrelCon)
set(TAVREL_MAN_SETTINGS_TavrelSV TavrelSV)
set(TAVREL_MAN_SETTINGS_TavrelSWiz TavrelSWiz)
set(TAVREL_MAN_SETTINGS_TEXT_Tavrel "The user's settings of the client: its options, protocols and window places")
set(TAVREL_MAN_SETTINGS_TEXT_TavrelCP_Tavrel "The place of the control panel's edit dialog, kept with the client's settings")
set(TAVREL_MAN_SETTINGS_TEXT_TavrelRem "The user's settings of the remote-control viewer")
set(TAVREL_MAN_SETTINGS_TEXT_TavrelCP "The place of the control panel's window and the files it opened last")
set(TAVREL_MAN_SETTINGS_TEXT_TavrelCon "The user's settings of the console: its window, panes and the server last chosen")
set(TAVREL_MAN_SETTINGS_TEXT_TavrelSV "The place of the viewer's window")
set(TAVREL_MAN_SETTINGS_TEXT_TavrelSWiz "Whether the product overview has been shown to the user")
set(client_tables "The user's tables (MyIdentity, MyLocations, MyHistory, MyShortcuts, MyMacros, MyCertificate) and the log \\fITavrel.log\\fR")
set(TAVREL_MAN_DATA_Tavrel Tavrel "${client_tables}")
set(TAVREL_MAN_DATA_TavrelHeadless Tavrel "${client_tables}")
set(TAVREL_MAN_DATA_TavrelWiz Tavrel "The client's \\fIMyLocations\\fR, where the wizard saves the server as the location Default, and its log \\fITavrelWiz.log\\fR")
set(TAVREL_MAN_DATA_TavrelRem Tavrel "Its log \\fITavrelRem.log\\fR, beside the client's files")
set(TAVREL_MAN_DATA_TavrelCP Tavrel "Its log \\fITavrelCp.log\\fR, beside the client's files")
set(TAVREL_MAN_DATA_TavrelCon TavrelCon "The console's tables \\fIMyServers\\fR and \\fIMyCertificate\\fR and its log \\fITavrelCon.log\\fR")
set(TAVREL_MAN_DATA_TavrelS TavrelS "The server's tables and its log \\fITavrelS.log\\fR where no \\fB/DATA\\fR names a folder")
set(TAVREL_MAN_DATA_TavrelSA ${TAVREL_MAN_DATA_TavrelS})
set(TAVREL_MAN_DATA_TavrelSV TavrelSV "Its log \\fITavrelSV.log\\fR")
set(TAVREL_MAN_DATA_TavrelSWiz TavrelSWiz "Its log \\fITavrelSWiz.log\\fR")
set(TAVREL_MAN_DATA_TavrelSP TavrelSP "Its log \\fITavrelSP.log\\fR")

# Each page names the others installed beside it.
set(pages_built)
foreach(entry IN LISTS TAVREL_MANUAL_PAGES)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 1 name)
  list(GET fields 2 section)
  if(TARGET ${name})
    list(APPEND pages_built "${name}|${section}")
  endif()
endforeach()
foreach(entry IN LISTS TAVREL_MANUAL_PAGES)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 component)
  list(GET fields 1 MAN_NAME)
  list(GET fields 2 MAN_SECTION)
  list(GET fields 3 MAN_SUMMARY)
  list(GET fields 4 MAN_SWITCHES)
  list(GET fields 5 MAN_TEXT)
  if(NOT TARGET ${MAN_NAME})
    continue()
  endif()
  # What every program does with the switches typed for help or the version
  # (tests/install/help_test.sh runs each with them).
  set(MAN_ANSWERS [[
\fB\-\-help\fR or \fB\-h\fR prints the switches and \fB\-\-version\fR the version, and neither
starts anything. A switch the program does not know, in one of the forms people type for help or
the version (beginning with \fB\-\fR, or \fB/?\fR, \fB/H\fR, \fB/HELP\fR or \fB/VERSION\fR, with or
without a value), is refused with the switches on standard error and exit code 2, and starts
nothing.]])
  if(NOT MAN_NAME MATCHES "^(TavrelHeadless|TavrelS|lumivar)$")
    string(APPEND MAN_ANSWERS "\nThe options of the Qt toolkit (such as \\fB\\-platform\\fR, or \\fB\\-session\\fR when a desktop\nsession starts the program again) remain the toolkit's.")
  endif()
  set(MAN_COMMON "Switches are written as a slash, a name, \"=\" and a value.\n${MAN_ANSWERS}")
  if(MAN_NAME MATCHES "^TavrelSA?$")
    # The server's tables: the default folder.
    string(APPEND MAN_COMMON "\n.PP\n" [[
Without \fB/DATA\fR the server keeps its tables and its log \fITavrelS.log\fR in the data folder
of the user who runs it (see FILES), root's too, and beside the program only where it is a copy
in a folder that user may write (a build tree); TavrelS and TavrelSA share the folder.]])
  elseif(NOT MAN_NAME STREQUAL lumivar)
    string(APPEND MAN_COMMON "\n.PP\n" [[
The installed program folder is root's and no program writes it: each user's files, root's
too, are in that user's folders named under FILES. A copy of the program in a folder its user
may write (a build tree) keeps its tables and logs beside itself instead.]])
  endif()
  if(MAN_NAME STREQUAL lumivar)
    set(MAN_FILES "${CMAKE_INSTALL_FULL_BINDIR}/lumivar\nThe service's program.")
    set(MAN_COMMON "${MAN_ANSWERS}")
  else()
    string(TOUPPER ${component} area)
    set(MAN_FILES "${TAVREL_${area}_FOLDER}/${MAN_NAME}\nThe program, in the folder it shares with its companions; the command ${MAN_NAME} starts it.")
  endif()
  # Each user's settings files and data folder (tests/install/man_pages_test.sh finds the same
  # names in the program's sources).
  foreach(settings IN LISTS TAVREL_MAN_SETTINGS_${MAN_NAME})
    set(what "${TAVREL_MAN_SETTINGS_TEXT_${settings}}")
    if(DEFINED TAVREL_MAN_SETTINGS_TEXT_${MAN_NAME}_${settings})
      set(what "${TAVREL_MAN_SETTINGS_TEXT_${MAN_NAME}_${settings}}")
    endif()
    string(APPEND MAN_FILES "\n.TP\n\\fI~/.config/Corvane/${settings}.ini\\fR\n${what}"
           " (\\fI$XDG_CONFIG_HOME/Corvane/\\fR where that is set).")
  endforeach()
  if(DEFINED TAVREL_MAN_DATA_${MAN_NAME})
    list(GET TAVREL_MAN_DATA_${MAN_NAME} 0 folder)
    list(GET TAVREL_MAN_DATA_${MAN_NAME} 1 what)
    string(APPEND MAN_FILES "\n.TP\n\\fI~/.local/share/Corvane/${folder}/\\fR\n${what}"
           " (\\fI$XDG_DATA_HOME/Corvane/${folder}/\\fR where that is set).")
  endif()
  # What --help prints: the page's synopsis in plain text (a further form on a line of its own),
  # for the program's main to include.
  string(REGEX REPLACE "\\\\f[BIRP]" "" usage "${MAN_SWITCHES}")
  string(REPLACE "\\-" "-" usage "${usage}")
  string(REGEX REPLACE "\n\\.br\n\\.B ([^\n]*)\n" "\n\\1 " usage "${usage}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/usage/${MAN_NAME}/this_program_usage.h CONTENT [[
#pragma once
// Made by the build from the program's manual page: what --help, -h and --version print.
#include "platform/program_usage.h"

inline constexpr tavrel::platform::ProgramUsage kProgramUsage{"@MAN_NAME@", "@MAN_SECTION@", R"(@MAN_SUMMARY@)", R"(@usage@)",
                                                              "@PROJECT_VERSION@"};
]] @ONLY)
  target_include_directories(${MAN_NAME} PRIVATE ${CMAKE_BINARY_DIR}/usage/${MAN_NAME})
  target_link_libraries(${MAN_NAME} PRIVATE platform)
  if(MAN_SWITCHES STREQUAL "")
    set(MAN_SWITCHES [[.\" no switches]])
    string(REPLACE "Switches are written as a slash, a name, \"=\" and a value." [[.\" no switches]] MAN_COMMON "${MAN_COMMON}")
  endif()
  set(MAN_MORE [[.\" nothing more]])
  if(MAN_NAME STREQUAL TavrelS)
    set(MAN_MORE [[.SH PORTS
By default the server listens on TCP port 35000 for clients, 35001 for consoles and 35002 for
pipes from other servers, and sends its log lines as datagrams to the viewer on 127.0.0.1,
UDP port 35003; the server's settings (the console's server settings) move them.
.SH STOPPING
SIGTERM or SIGINT (Ctrl-C where it runs in a terminal) stops the server: it closes its links and
tables and exits.
Installed as a service, \fBsystemctl stop tavrel-server\fR stops it; stop
\fBtavrel-server.socket\fR too, or a new connection starts it again.
]])
  endif()
  if(MAN_NAME MATCHES "^TavrelSA?$")
    # Where the two instance locks lie (server/life/instance_lock.h).
    if(MAN_NAME STREQUAL TavrelSA)
      set(MAN_MORE "")
    endif()
    string(APPEND MAN_MORE [[.SH LOCKS
The server takes two locks while it runs. \fITavrelSOneInstance.lock\fR in its data folder turns
away a second start on the same tables, as a service or by hand, as whichever user. The other
lies in a folder only its user may write: the one TAVREL_LOCK_DIR names; else the unit's runtime
folder \fI/run/tavrel\-server\fR; else \fI$XDG_RUNTIME_DIR/tavrel\-server\fR; else, where no
runtime folder is set (\fBsu \-\fR, cron), \fI$TMPDIR/tavrel\-server\-\fRUID (\fI/tmp\fR where
TMPDIR is unset), made for the user alone (one another user made first is not used). Where that folder cannot be used, or is the data
folder itself, a line in the system log and on standard error says so, and the server runs with
the data folder's lock alone.]])
  endif()
  set(MAN_ENVIRONMENT [[.\" reads no variable of its own]])
  if(TAVREL_MAN_ENVIRONMENT_${MAN_NAME})
    set(MAN_ENVIRONMENT ".SH ENVIRONMENT")
    foreach(variable IN LISTS TAVREL_MAN_ENVIRONMENT_${MAN_NAME})
      set(text "${TAVREL_MAN_ENV_${variable}}")
      if(DEFINED TAVREL_MAN_ENV_${MAN_NAME}_${variable})
        set(text "${TAVREL_MAN_ENV_${MAN_NAME}_${variable}}")
      endif()
      string(APPEND MAN_ENVIRONMENT "\n.TP\n.B ${variable}\n${text}")
    endforeach()
    if(MAN_NAME MATCHES "^Tavrel(Headless)?$")
      string(APPEND MAN_ENVIRONMENT "\n.PP\n${TAVREL_MAN_ENV_TEXT_VARIABLES}")
    endif()
  endif()
  set(MAN_SEE_ALSO)
  foreach(page IN LISTS pages_built)
    string(REPLACE "|" ";" page "${page}")
    list(GET page 0 name)
    list(GET page 1 section)
    if(NOT name STREQUAL MAN_NAME)
      string(APPEND MAN_SEE_ALSO ".BR ${name} (${section}),\n")
    endif()
  endforeach()
  string(APPEND MAN_SEE_ALSO "and the package's copyright and changes in\n\\fI${CMAKE_INSTALL_FULL_DATADIR}/doc/tavrel-${component}\\fR.")
  set(page ${CMAKE_BINARY_DIR}/packaging/man/${MAN_NAME}.${MAN_SECTION})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/manpage.in ${page} @ONLY)
  execute_process(COMMAND gzip -9nf ${page})
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${MAN_SECTION} COMPONENT ${component})
endforeach()

# ---- the Debian packages ----
set(TAVREL_PACKAGE_MAINTAINER "Tavrel maintainers <maintainers@tavrel.invalid>" CACHE STRING
    "Maintainer named in the Debian packages and their changelogs")
set(TAVREL_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrel)
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_CONTACT "${TAVREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TAVREL_PACKAGE_RELEASE})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Enterprise messaging and alerting for local networks")
# The same prefix as an install, so that what the unit and the manual pages name is in the package.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server console sdk)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The client's wizard links the SDK's library, which the client package depends on.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/sdk)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME tavrel-client)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tavrel-server)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME tavrel-console)
set(CPACK_DEBIAN_SDK_PACKAGE_NAME tavrel-sdk)
set(CPACK_DEBIAN_SDK_PACKAGE_SECTION libdevel)
# Only the SDK package holds shared libraries.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "Tavrel client, connection wizard, remote control and control panel")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "Tavrel relay server with its viewer, setup wizard and overview")
set(CPACK_COMPONENT_CONSOLE_DESCRIPTION "Tavrel server console")
set(CPACK_COMPONENT_SDK_DESCRIPTION "Tavrel client protocol component: library, headers, CMake and pkg-config files")
set(TAVREL_DEB_VERSION ${PROJECT_VERSION}-${TAVREL_PACKAGE_RELEASE})
# Qt finds the X11 platform plugin at run time only; the client opens links and documents with
# sensible-browser or xdg-open.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, qt6-qpa-plugins")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "qt6-qpa-plugins, sensible-utils, tavrel-sdk (= ${TAVREL_DEB_VERSION})")
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "xdg-utils")

# Each package's copyright and changelog.
foreach(component client server console sdk)
  string(TOUPPER ${component} upper)
  set(DEB_PACKAGE ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(doc ${CMAKE_BINARY_DIR}/packaging/doc/${DEB_PACKAGE})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/copyright.in ${doc}/copyright @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/changelog.in ${doc}/changelog.Debian @ONLY)
  execute_process(COMMAND gzip -9nf ${doc}/changelog.Debian)
  install(FILES ${doc}/copyright ${doc}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${DEB_PACKAGE}
          COMPONENT ${component})
endforeach()

file(READ ${CMAKE_SOURCE_DIR}/cmake/deb/old_folder.sh TAVREL_MOVE_OLD_FOLDER)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/deb/old_folder.sh)
foreach(script server/postinst server/prerm server/postrm client/postinst client/prerm client/postrm console/postinst
               console/postrm sdk/postinst sdk/postrm)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/${script}.in ${CMAKE_BINARY_DIR}/packaging/deb/${script} @ONLY)
endforeach()
# The SDK's libraries reach the loader's cache through the ldconfig trigger; its own scripts
# keep CPack from adding ldconfig calls.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/deb/sdk/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/deb/server/postinst
    ${CMAKE_BINARY_DIR}/packaging/deb/server/prerm ${CMAKE_BINARY_DIR}/packaging/deb/server/postrm)
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/deb/client/postinst
    ${CMAKE_BINARY_DIR}/packaging/deb/client/prerm ${CMAKE_BINARY_DIR}/packaging/deb/client/postrm)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/deb/console/postinst
    ${CMAKE_BINARY_DIR}/packaging/deb/console/postrm)
set(CPACK_DEBIAN_SDK_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/deb/sdk/triggers
    ${CMAKE_BINARY_DIR}/packaging/deb/sdk/postinst ${CMAKE_BINARY_DIR}/packaging/deb/sdk/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SDK_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

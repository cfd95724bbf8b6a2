# Library sources compiled on their own rather than in a unity batch: the X11 headers' macros
# (None, Status, Bool, ...) would break the sources batched after them, and some sources keep
# private names that another source of the same library keeps too.
set(tavrel_unity_alone
  # The X11 headers' macros.
  client/collab/remote_admin_system.cpp
  client/core/idle_source.cpp
  client/windows/global_hotkeys.cpp
  client/windows/x11_desktop.cpp
  remote/x11_desktop.cpp
  # Private names alike.
  client/collab/app_share_window.cpp
  client/collab/app_sharing.cpp
  client/collab/remote_control.cpp
  controlpanel/window/page_layout.cpp
  server/base/server_codec.cpp
  server/chat/chat_rooms.cpp
  server/console/console_admin.cpp
  server/console/console_link.cpp
  server/links/console_pipes.cpp
  server/links/pipe_link.cpp
  server/links/pipe_traffic.cpp
  server/links/smtp_gateway.cpp
  server/road/logon.cpp
  server/road/message_store.cpp
  server/road/presence.cpp
  server/transport/intake_dispatch.cpp
  server/transport/transport.cpp
  setup/overview/show_script.cpp
)
tavrel_folders(${CMAKE_SOURCE_DIR} tavrel_built_folders)
foreach(source IN LISTS tavrel_unity_alone)
  get_filename_component(folder ${CMAKE_SOURCE_DIR}/${source} DIRECTORY)
  if(folder IN_LIST tavrel_built_folders)  # not the windowed programs' in a build without them
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${source} DIRECTORY ${folder}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endforeach()

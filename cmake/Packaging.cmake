# Installation and the Debian packages (cpack -G DEB, or the "package"
# target): "velmora-set" holds the node, its adapter library, the service
# supervisor and the window, with the boot unit; "velmora-relay" holds the
# relay server with its unit. The programs live in /usr/lib/velmora-set,
# where dravik finds the adapter library and the supervisor beside its own
# real path; /usr/bin holds links to the commands.
include(GNUInstallDirs)

set(VELMORA_PKG_DIR lib/velmora-set)
set(VELMORA_PKG_SRC ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS dravik velmora-scm RUNTIME DESTINATION ${VELMORA_PKG_DIR} COMPONENT node)
install(TARGETS velmora_wintun LIBRARY DESTINATION ${VELMORA_PKG_DIR} COMPONENT node)
if(TARGET dravik-gui)
  install(TARGETS dravik-gui RUNTIME DESTINATION ${VELMORA_PKG_DIR} COMPONENT node)
endif()
install(TARGETS velmora-relay RUNTIME DESTINATION ${VELMORA_PKG_DIR} COMPONENT relay)

# Links in /usr/bin, relative so that an unpacked tree works where it lies.
set(link_dir ${CMAKE_BINARY_DIR}/packaging/bin)
file(MAKE_DIRECTORY ${link_dir})
set(node_commands dravik)
if(TARGET dravik-gui)
  list(APPEND node_commands dravik-gui)
endif()
foreach(cmd ${node_commands} velmora-relay)
  file(CREATE_LINK ../lib/velmora-set/${cmd} ${link_dir}/${cmd} SYMBOLIC)
endforeach()
list(TRANSFORM node_commands PREPEND ${link_dir}/ OUTPUT_VARIABLE node_links)
install(FILES ${node_links} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT node)
install(FILES ${link_dir}/velmora-relay DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)

install(FILES ${VELMORA_PKG_SRC}/velmora-set.service DESTINATION lib/systemd/system COMPONENT node)
if(TARGET dravik-gui)
  install(FILES ${VELMORA_PKG_SRC}/velmora-set.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT node)
  install(FILES ${PROJECT_SOURCE_DIR}/gui/ui/logo.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps
          RENAME velmora-set.png COMPONENT node)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora-set COMPONENT node)
install(FILES ${VELMORA_PKG_SRC}/velmora-relay.service DESTINATION lib/systemd/system COMPONENT relay)
install(FILES ${VELMORA_PKG_SRC}/velmora-relay.default DESTINATION /etc/default RENAME velmora-relay COMPONENT relay)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora-relay COMPONENT relay)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora-set)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Velmora Сеть")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL node relay)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_NODE_PACKAGE_NAME velmora-set)
set(CPACK_DEBIAN_NODE_DESCRIPTION
  "Velmora Сеть: a private virtual network for a person's own computers
dravik (service and command line) with its adapter library, the service
supervisor velmora-scm with the boot unit that starts the service at every
boot, and the window dravik-gui, which asks for administrator rights
through pkexec.")
# The window's markup needs these QML modules at run time, and pkexec for
# its prompt; the shared libraries come from dpkg-shlibdeps.
set(node_depends pkexec)
if(TARGET dravik-gui)
  list(APPEND node_depends qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
       qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
       qml6-module-qtquick-shapes qml6-module-qtqml)
endif()
list(JOIN node_depends ", " node_depends)
set(CPACK_DEBIAN_NODE_PACKAGE_DEPENDS "${node_depends}")
set(CPACK_DEBIAN_NODE_PACKAGE_CONTROL_EXTRA
  ${VELMORA_PKG_SRC}/deb/node/postinst ${VELMORA_PKG_SRC}/deb/node/prerm ${VELMORA_PKG_SRC}/deb/node/postrm)
set(CPACK_DEBIAN_NODE_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME velmora-relay)
set(CPACK_DEBIAN_RELAY_DESCRIPTION
  "Velmora Сеть relay server
velmora-relay carries traffic between the nodes of Velmora Сеть where they
find no direct path, and tells them their outside addresses. Runs as the
service velmora-relay on the address set in /etc/default/velmora-relay.")
# /etc/default/velmora-relay is the person's: an upgrade keeps their changes.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/relay/conffiles "/etc/default/velmora-relay\n")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
  ${VELMORA_PKG_SRC}/deb/relay/postinst ${VELMORA_PKG_SRC}/deb/relay/prerm ${VELMORA_PKG_SRC}/deb/relay/postrm
  ${CMAKE_BINARY_DIR}/packaging/relay/conffiles)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

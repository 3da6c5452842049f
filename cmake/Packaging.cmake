# The Debian packages of the project (scripts/package): one package per install component,
#   clientupdater  ClientUpdater and servintf.dll in /usr/lib/clientupdater
#   appserver      the server as a system service
#   qeltask        the command-line client
# each with the dependencies dpkg-shlibdeps finds, its programs stripped and their debug information
# in a <package>-dbgsym package (/usr/lib/debug/.build-id/...).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME clientupdater)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ClientUpdater maintainers <clientupdater@localhost>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL clientupdater appserver qeltask)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_CLIENTUPDATER_PACKAGE_NAME clientupdater)
string(CONCAT CPACK_COMPONENT_CLIENTUPDATER_DESCRIPTION
    "Client updater of the business application\n"
    "ClientUpdater keeps the files of a client folder in step with the release that the\n"
    "application server publishes. Copy /usr/lib/clientupdater into each client folder.")

set(CPACK_DEBIAN_APPSERVER_PACKAGE_NAME appserver)
set(CPACK_DEBIAN_APPSERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_APPSERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_APPSERVER_PACKAGE_RECOMMENDS "logrotate")
string(CONCAT CPACK_COMPONENT_APPSERVER_DESCRIPTION
    "Reference application server of the client updater\n"
    "appserver publishes a client release over HTTP and CORBA and answers the tasks of the\n"
    "client's protocol. Runs as the system service appserver.service. qelsign signs the\n"
    "releases it publishes.")
set(CPACK_DEBIAN_APPSERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/appserver/conffiles
    ${PROJECT_BINARY_DIR}/packaging/appserver/postinst
    ${PROJECT_BINARY_DIR}/packaging/appserver/prerm
    ${PROJECT_BINARY_DIR}/packaging/appserver/postrm)
set(CPACK_DEBIAN_APPSERVER_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_QELTASK_PACKAGE_NAME qeltask)
# Its CORBA transport is the updater's servintf.dll.
set(CPACK_COMPONENT_QELTASK_DEPENDS clientupdater)
string(CONCAT CPACK_COMPONENT_QELTASK_DESCRIPTION
    "Command-line client of the application server\n"
    "qeltask opens a session and runs one task of the application server, at once or as a\n"
    "job, and saves its data packets.")

include(CPack)

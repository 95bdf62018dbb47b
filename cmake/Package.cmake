# The Debian package of kelvox, made by CPack (scripts/package.sh):
# kelvox_<version>_amd64.deb holding what `cmake --install` puts in /usr,
# its run-time dependencies computed by dpkg-shlibdeps, the binary stripped.
set(KELVOX_MAINTAINER "kelvox developers <developers@kelvox.example.org>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvox)
set(CPACK_PACKAGE_VERSION ${KELVOX_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT ${KELVOX_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELVOX_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "simulator of a volume-licensing web service")
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kelvox answers the API of a volume-licensing web service (users, licenses,
assets, client configuration) with believable data kept in an embedded
memory-mapped document database, so that device-management software can be
developed and tested against it on a workstation. A configuration file can
script how each endpoint misbehaves and make the account change on its own
while a client works; every exchange is written to an event log. The same
program is the control client of a running simulator.")
include(CPack)

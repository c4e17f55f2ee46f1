# Debian packages, made with `cpack -G DEB` in a built tree (every target
# built first: installing does not build, so cpack packs what is there):
#   brenvo         the program and brenvo-probe, with the desktop entry and icons
#   brenvo-signal  the signalling service, its systemd unit, the sample
#                  /etc/default/brenvo-signal and the coturn/haproxy examples
# Only the install rules of these two components are packed; tests and
# benchmarks have none.

set(BRENVO_DEB_MAINTAINER "BrenvoConnect maintainers <maintainers@brenvoconnect.example.org>"
    CACHE STRING "Maintainer field of the Debian packages")
set(BRENVO_DEB_RELEASE 1 CACHE STRING "Debian revision of the packages")

set(deploy ${PROJECT_SOURCE_DIR}/deploy)
set(generated ${CMAKE_BINARY_DIR}/packaging)

# The service side.
install(FILES ${deploy}/systemd/brenvo-signal.service DESTINATION /lib/systemd/system
        COMPONENT signal)
install(FILES ${deploy}/brenvo-signal.default DESTINATION /etc/default RENAME brenvo-signal
        COMPONENT signal)
install(FILES ${deploy}/coturn/turnserver.conf ${deploy}/haproxy/haproxy.cfg
        DESTINATION share/doc/brenvo-signal/examples COMPONENT signal)

# Per package: copyright, the Debian changelog (compressed as lintian wants,
# without a timestamp in the gzip header) and the justified lintian overrides.
set(BRENVO_DEB_VERSION ${PROJECT_VERSION}-${BRENVO_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BRENVO_DEB_MAINTAINER}")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP BRENVO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
else()
  # The date of the last commit keeps the packages the same between builds.
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%cD
                  OUTPUT_VARIABLE BRENVO_DEB_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_result ERROR_QUIET)
  if(NOT git_result EQUAL 0 OR BRENVO_DEB_DATE STREQUAL "")
    string(TIMESTAMP BRENVO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
endif()
configure_file(${deploy}/debian/changelog.in ${generated}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${generated}/changelog.Debian.gz
  COMMAND gzip -9nc ${generated}/changelog.Debian > ${generated}/changelog.Debian.gz
  DEPENDS ${generated}/changelog.Debian
  COMMENT "Compressing the Debian changelog")
add_custom_target(deb_changelog ALL DEPENDS ${generated}/changelog.Debian.gz)
foreach(pair "brenvo;brenvo" "signal;brenvo-signal")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${deploy}/debian/copyright ${generated}/changelog.Debian.gz
          DESTINATION share/doc/${package} COMPONENT ${component})
  install(FILES ${deploy}/debian/${package}.lintian-overrides
          DESTINATION share/lintian/overrides RENAME ${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brenvoconnect)
set(CPACK_PACKAGE_VENDOR "BrenvoConnect")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL brenvo signal)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${BRENVO_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE brenvoconnect)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/brenvoconnect")

set(CPACK_DEBIAN_BRENVO_PACKAGE_NAME brenvo)
set(CPACK_DEBIAN_BRENVO_PACKAGE_SECTION net)
set(CPACK_DEBIAN_BRENVO_DESCRIPTION
    "desktop remote-support tool
BrenvoConnect lets a technician see and control this desktop after its
user allowed it, or helps someone else: the screen travels over a WebRTC
data channel, with file transfers, shared clipboard text and an audit log.

This package holds the program (brenvo) and a command-line technician for
diagnostics and scripted checks (brenvo-probe).")

set(CPACK_DEBIAN_SIGNAL_PACKAGE_NAME brenvo-signal)
set(CPACK_DEBIAN_SIGNAL_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SIGNAL_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_SIGNAL_DESCRIPTION
    "signalling service of BrenvoConnect
brenvo-signal is the WebSocket service both ends of a BrenvoConnect support
call dial: machines register their numbers there, technicians reach them
through it, and it hands out short-lived TURN credentials for coturn.

This package holds the service with a hardened systemd unit and example
configurations for coturn and for haproxy in front of several nodes.")
set(CPACK_DEBIAN_SIGNAL_PACKAGE_CONTROL_EXTRA
    ${deploy}/debian/postinst ${deploy}/debian/prerm ${deploy}/debian/postrm
    ${deploy}/debian/conffiles)

include(CPack)

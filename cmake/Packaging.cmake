# The Debian package, made by scripts/package-deb.sh from a clean Release build of its own (cpack in any
# other build folder is refused): the service under /opt/solvero-tef/ with the folders it expects next to
# it, its systemd unit, a default INI, the CliSiTef stand-in as an example (never as the live library),
# the PDF program, the README at the top with what it links to, the demo page and the tools; copyright,
# changelog and lintian overrides where Debian keeps them.
include_guard(GLOBAL)

set(SOLVERO_PKG_DIR opt/solvero-tef)
set(SOLVERO_PKG_DOC usr/share/doc/solvero-tef)
option(SOLVERO_PACKAGE_RELEASE "Set by scripts/package-deb.sh: this build folder may make the Debian package" OFF)
set(SOLVERO_DEB_MAINTAINER "Solvero Sistemas <suporte@solvero.com.br>" CACHE STRING "Maintainer field of the Debian package")

install(TARGETS SvcSolveroSiTef RUNTIME DESTINATION ${SOLVERO_PKG_DIR})
if(TARGET SolveroPdfPrint)
  install(TARGETS SolveroPdfPrint RUNTIME DESTINATION ${SOLVERO_PKG_DIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/SvcSolveroSiTef.ini.default DESTINATION ${SOLVERO_PKG_DIR})
install(DIRECTORY DESTINATION ${SOLVERO_PKG_DIR}/Log)
install(DIRECTORY DESTINATION ${SOLVERO_PKG_DIR}/Certificado)
install(DIRECTORY DESTINATION ${SOLVERO_PKG_DIR}/dll)
# As a target, so that it is stripped like the programs; a library, not a program.
install(TARGETS clisitef
        LIBRARY DESTINATION ${SOLVERO_PKG_DIR}/examples/clisitef-stand-in
        RUNTIME DESTINATION ${SOLVERO_PKG_DIR}/examples/clisitef-stand-in
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${PROJECT_SOURCE_DIR}/simulator/README.md DESTINATION ${SOLVERO_PKG_DIR}/examples/clisitef-stand-in)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/pos-demo DESTINATION ${SOLVERO_PKG_DIR}/examples)
# The demo's solvero-tef/ links to ../../clients/js/src: the library goes beside it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/clients/js DESTINATION ${SOLVERO_PKG_DIR}/clients PATTERN test EXCLUDE)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/session_token.py ${PROJECT_SOURCE_DIR}/tools/tef_client.py
                 ${PROJECT_SOURCE_DIR}/tools/sales_api_dev.py
        DESTINATION ${SOLVERO_PKG_DIR}/tools)
install(FILES ${PROJECT_SOURCE_DIR}/tools/solvero_tools.py DESTINATION ${SOLVERO_PKG_DIR}/tools)
# The README and SECURITY.md at the top, so that their links (docs/, examples/, clients/js/) resolve.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/SECURITY.md DESTINATION ${SOLVERO_PKG_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md ${PROJECT_SOURCE_DIR}/docs/cupom-exemplo.png
              ${PROJECT_SOURCE_DIR}/docs/pos-demo-resultado.png
        DESTINATION ${SOLVERO_PKG_DIR}/docs)
install(FILES ${PROJECT_SOURCE_DIR}/examples/cupom-exemplo.xml DESTINATION ${SOLVERO_PKG_DIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/SolveroSiTefService.service DESTINATION lib/systemd/system)

if(NOT WIN32)
  # Debian's places: the copyright, the changelog compressed as Debian wants it (-9, no name or time
  # stamp), and the tags lintian is told to expect.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${SOLVERO_PKG_DOC})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/pacote-deb/changelog COPYONLY)
  execute_process(COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/pacote-deb/changelog
                  OUTPUT_FILE ${PROJECT_BINARY_DIR}/pacote-deb/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_BINARY_DIR}/pacote-deb/changelog.gz DESTINATION ${SOLVERO_PKG_DOC})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION usr/share/lintian/overrides
          RENAME solvero-tef)
endif()

# Read by cpack before it packs: only scripts/package-deb.sh's build may (a sanitizer build, say build-test/,
# would ship a program 20 times the size that needs libasan).
if(SOLVERO_PACKAGE_RELEASE AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT SOLVERO_SANITIZE AND NOT SOLVERO_TSAN)
  set(SOLVERO_PACOTE_PERMITIDO "sim")
else()
  set(SOLVERO_PACOTE_PERMITIDO "não")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/PackagingCheck.cmake.in ${PROJECT_BINARY_DIR}/PackagingCheck.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/PackagingCheck.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME solvero-tef)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Solvero Sistemas")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Solvero TEF Server: card and PIX payments for web point-of-sale pages")
# Lines of at most 80 columns, as terminals show them.
set(CPACK_PACKAGE_DESCRIPTION "A local service that lets a web point-of-sale page take card and PIX
payments on a PIN pad through the SiTef network (CliSiTef library), over a
secure WebSocket with JSON messages. It relays the library's prompts to the
page, registers approved payments with the shop's sales API over HTTPS,
confirms or undoes them, and prints PDFs and receipt layouts through CUPS.

The service runs from /opt/solvero-tef as the user solvero-tef under the
systemd unit SolveroSiTefService, which the package installs but does not
enable: the TLS certificate and the CliSiTef library are the shop's.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SOLVERO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ca-certificates: the root goes to the system store; libnss3-tools (certutil): and to users' browsers.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ca-certificates, python3, python3-websockets")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnss3-tools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

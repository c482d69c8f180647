# The Debian package (cpack -G DEB in the build folder): the service under /opt/solvero-tef/ with the folders
# it expects next to it, its systemd unit, a default INI, the CliSiTef stand-in as an example (never as the
# live library), the PDF program when it is built, the docs, the demo page and the tools.
include_guard(GLOBAL)

set(SOLVERO_PKG_DIR opt/solvero-tef)

install(TARGETS SvcSolveroSiTef RUNTIME DESTINATION ${SOLVERO_PKG_DIR})
if(TARGET SolveroPdfPrint)
  install(TARGETS SolveroPdfPrint RUNTIME DESTINATION ${SOLVERO_PKG_DIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/SvcSolveroSiTef.ini.default DESTINATION ${SOLVERO_PKG_DIR})
install(DIRECTORY DESTINATION ${SOLVERO_PKG_DIR}/Log)
install(DIRECTORY DESTINATION ${SOLVERO_PKG_DIR}/Certificado)
install(DIRECTORY DESTINATION ${SOLVERO_PKG_DIR}/dll)
install(FILES $<TARGET_FILE:clisitef> ${PROJECT_SOURCE_DIR}/simulator/README.md
        DESTINATION ${SOLVERO_PKG_DIR}/examples/clisitef-stand-in)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/pos-demo DESTINATION ${SOLVERO_PKG_DIR}/examples)
# The demo's solvero-tef/ links to ../../clients/js/src: the library goes beside it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/clients/js DESTINATION ${SOLVERO_PKG_DIR}/clients PATTERN test EXCLUDE)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/session_token.py ${PROJECT_SOURCE_DIR}/tools/tef_client.py
                 ${PROJECT_SOURCE_DIR}/tools/sales_api_dev.py
        DESTINATION ${SOLVERO_PKG_DIR}/tools)
install(FILES ${PROJECT_SOURCE_DIR}/tools/solvero_tools.py DESTINATION ${SOLVERO_PKG_DIR}/tools)
install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${SOLVERO_PKG_DIR}/docs)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/SolveroSiTefService.service DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME solvero-tef)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Solvero Sistemas")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Solvero TEF Server: card and PIX payments for web point-of-sale pages")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Solvero Sistemas")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ca-certificates: the root goes to the system store; libnss3-tools (certutil): and to users' browsers.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ca-certificates, python3, python3-websockets")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnss3-tools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

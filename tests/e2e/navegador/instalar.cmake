# The browser test's own setup (the test e2e_navegador_preparo runs it, so the build needs no network):
# playwright-core from npm into the build folder when it is missing or package.json changed since, never a
# browser download.
#   cmake -DNPM=<npm> -DORIGEM=<package.json> -DDESTINO=<folder> -P instalar.cmake
set(marca ${DESTINO}/node_modules/playwright-core/package.json)
if(EXISTS ${marca} AND NOT ${ORIGEM} IS_NEWER_THAN ${marca})
  message(STATUS "playwright-core já instalado em ${DESTINO}")
  return()
endif()
file(MAKE_DIRECTORY ${DESTINO})
configure_file(${ORIGEM} ${DESTINO}/package.json COPYONLY)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
    ${NPM} install --prefix ${DESTINO} --no-audit --no-fund --ignore-scripts --no-package-lock --loglevel=error
  RESULT_VARIABLE resultado)
if(NOT resultado EQUAL 0 OR NOT EXISTS ${marca})
  message(FATAL_ERROR "npm install de playwright-core falhou (${resultado})")
endif()
# Newer than package.json from now on: the next run finds it installed.
file(TOUCH ${marca})

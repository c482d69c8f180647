# solvero_embed_version(<target>): stamps a binary with the project's four-part file version.
include_guard(GLOBAL)

set(SOLVERO_VERSION_NOTE_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/SolveroVersionNote.c.in)

# Compiles into <target> an ELF note (section ".note.solvero.version", owner "Solvero", type 1)
# holding the top-level project version major.minor.patch.tweak; platform/FileVersion.h reads it.
function(solvero_embed_version target)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "solvero_embed_version: no target named ${target}")
  endif()
  # The top-level project's version, whichever project() is current where this is called.
  set(names MAJOR MINOR PATCH TWEAK)
  foreach(name IN LISTS names)
    set(value "${CMAKE_PROJECT_VERSION_${name}}")
    if(value STREQUAL "")
      set(value 0)  # a missing component counts as 0, as Windows versions have all four
    endif()
    if(NOT value MATCHES "^[0-9]+$" OR value GREATER 65535)
      message(FATAL_ERROR "solvero_embed_version: version component ${name}=${value} does not fit 16 bits")
    endif()
    set(SOLVERO_VERSION_${name} ${value})
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/generated/SolveroVersionNote.c)
  configure_file(${SOLVERO_VERSION_NOTE_TEMPLATE} ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()

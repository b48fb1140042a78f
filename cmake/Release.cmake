# What a release holds: every program a user installs carries the version resource made from
# the project version, and Windows builds list those programs in release-files.txt, the list
# scripts/release packs (so a new program ships by adding one line here).

# name, file type, description.
set(KOVENET_RELEASE_PROGRAMS
  "Kovehub|VFT_DLL|Kovehub: the simulator module that serves offsets to Kovelon over the network"
  "Kovelon|VFT_APP|Kovelon: simulator IPC client for networked cockpits"
  "Kovestop|VFT_APP|Kovestop: closes every Kovelon on the network"
  "kvipc|VFT_APP|kvipc: reads, writes and watches offsets through the simulator IPC protocol"
  "plancvt|VFT_APP|plancvt: converts a cockpit route file into simulator and Radar Contact plans")

function(kovenet_release_programs)
  if(NOT WIN32)
    return()
  endif()
  set(files)
  # scripts/release builds this target: the programs that ship, not the tests.
  add_custom_target(kovenet_release)
  foreach(entry IN LISTS KOVENET_RELEASE_PROGRAMS)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 KOVENET_RC_NAME)
    list(GET fields 1 KOVENET_RC_TYPE)
    list(GET fields 2 KOVENET_RC_DESCRIPTION)
    if(NOT TARGET ${KOVENET_RC_NAME})
      message(FATAL_ERROR "release program ${KOVENET_RC_NAME} is not a target of this build")
    endif()
    if(KOVENET_RC_TYPE STREQUAL "VFT_DLL")
      set(KOVENET_RC_FILE ${KOVENET_RC_NAME}.dll)
    else()
      set(KOVENET_RC_FILE ${KOVENET_RC_NAME}.exe)
    endif()
    set(rc ${CMAKE_BINARY_DIR}/generated/${KOVENET_RC_NAME}_version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
    target_sources(${KOVENET_RC_NAME} PRIVATE ${rc})
    add_dependencies(kovenet_release ${KOVENET_RC_NAME})
    string(APPEND files "$<TARGET_FILE:${KOVENET_RC_NAME}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/release-files.txt CONTENT "${files}")
endfunction()
kovenet_release_programs()

# What a build is: the project's version, and after a "+" the commit it was
# built from, as the count of the commits it holds and its short hash
# ("10.15+613.g610f323"). The count orders the builds of one history: a
# later commit holds every commit of the one before it, and more. The
# package's version is this text, and the agent's start line ends with it.
# OVIK_BUILD_IDENTITY, when set, is taken as the part after the "+" (a build
# from a tarball, say); a tree without git history and without it is the
# bare version.
#
# As a script (cmake -P), run at every build: writes OUTPUT, a header with
# the text, only when the text changed, so that a new commit recompiles one
# file and relinks one program. Included (by the package's cpack step),
# only defines ovik_build_identity().

function(ovik_build_identity source_dir version override out)
  set(_build "${override}")
  if(_build STREQUAL "")
    find_package(Git QUIET)
    if(GIT_FOUND)
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${source_dir}" rev-list --count HEAD
                      OUTPUT_VARIABLE _count RESULT_VARIABLE _counted OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${source_dir}" rev-parse --short=8 HEAD
                      OUTPUT_VARIABLE _hash RESULT_VARIABLE _hashed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(_counted EQUAL 0 AND _hashed EQUAL 0 AND _count MATCHES "^[0-9]+$" AND _hash MATCHES "^[0-9a-f]+$")
        set(_build "${_count}.g${_hash}")
      endif()
    endif()
  endif()
  if(_build STREQUAL "")
    set(${out} "${version}" PARENT_SCOPE)
  elseif(_build MATCHES "^[A-Za-z0-9.+~]+$")
    set(${out} "${version}+${_build}" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "OVIK_BUILD_IDENTITY \"${_build}\" is not a Debian version part ([A-Za-z0-9.+~])")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  ovik_build_identity("${SOURCE_DIR}" "${VERSION}" "${OVERRIDE}" _identity)
  set(_text "// Made by cmake/BuildIdentity.cmake at each build.\n#define OVIK_BUILD_IDENTITY \"${_identity}\"\n")
  set(_old "")
  if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" _old)
  endif()
  if(NOT _old STREQUAL _text)
    file(WRITE "${OUTPUT}" "${_text}")
  endif()
endif()

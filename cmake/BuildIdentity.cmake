# What a build is: the project's version, and after a "+" the commit it was
# built from as Debian names a snapshot, "git", the commit's UTC date and
# time and its short hash ("10.15+git20261225.145100.610f3237"). The time
# is in every tree that has the commit: a full clone, a shallow one (which
# has no count of the commits before) and a `git archive` tarball
# (cmake/ArchiveCommit.txt), so the same commit is one version wherever it
# was built, and a later commit orders after it. A tree whose tracked files
# have changes not committed adds "+dirty" and the UTC time of the newest
# changed file: its
# package orders after the clean build's, so apt installs it over that one,
# each later edit after the one before, and all of them before the next
# commit's. The package's version is this text, and the agent's start line
# ends with it.
#
# Only the source folder's own repository names the build: a tarball
# unpacked inside another work tree (a packaging repository, a home folder
# under git) takes nothing from it, nor from a GIT_DIR in the environment. A
# checkout of another user's is read all the same (these queries change
# nothing in it; building it runs its own CMakeLists anyway). A tree without
# any of this is the bare version. What kept the commit out (another work
# tree around the folder, a git that failed) is said at configure.
# OVIK_BUILD_IDENTITY, when set, is taken as the part after the "+".
#
# As a script (cmake -P), run at every build: writes OUTPUT, a header with
# the text, only when the text changed, so that a new commit or edit
# recompiles one file and relinks one program; with REPORT set (the
# configure's run) it says what the build is and why. Included (by the
# package's cpack step), only defines ovik_build_identity().

cmake_policy(VERSION 3.25)

# The UTC time of a count of seconds since 1970, as "YYYYMMDD.HHMMSS": CMake
# formats no other time than the present or SOURCE_DATE_EPOCH's.
function(_ovik_utc seconds out)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(_saved "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${seconds}")
  string(TIMESTAMP _time "%Y%m%d.%H%M%S" UTC)
  if(DEFINED _saved)
    set(ENV{SOURCE_DATE_EPOCH} "${_saved}")
  else()
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
  set(${out} "${_time}" PARENT_SCOPE)
endfunction()

# A read-only git query in the folder: <out> gets what it printed, <failure>
# what went wrong (empty when nothing did). The repository is the folder's
# alone, whoever owns it, and no optional lock or index refresh writes in it.
function(_ovik_git folder out failure)
  # What would point git at another repository (a build run from a hook of
  # one sets GIT_DIR) is left out for the query: the environment is the
  # process's, so it is put back after.
  set(_pointers GIT_DIR GIT_WORK_TREE GIT_COMMON_DIR GIT_INDEX_FILE GIT_OBJECT_DIRECTORY)
  foreach(_name IN LISTS _pointers)
    if(DEFINED ENV{${_name}})
      set(_saved_${_name} "$ENV{${_name}}")
      unset(ENV{${_name}})
    endif()
  endforeach()
  execute_process(COMMAND "${GIT_EXECUTABLE}" -c "safe.directory=${folder}" -c core.quotePath=false
                          --no-optional-locks -C "${folder}" ${ARGN}
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _error RESULT_VARIABLE _result
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  foreach(_name IN LISTS _pointers)
    if(DEFINED _saved_${_name})
      set(ENV{${_name}} "${_saved_${_name}}")
    endif()
  endforeach()
  if(_result EQUAL 0)
    set(_error "")
  elseif(_error STREQUAL "")
    set(_error "git ${ARGN}: ${_result}")
  endif()
  string(REPLACE "\n" " " _error "${_error}")
  set(${out} "${_out}" PARENT_SCOPE)
  set(${failure} "${_error}" PARENT_SCOPE)
endfunction()

# The newest modification among the tracked files that differ from the
# commit, as seconds since 1970 (files git does not track are left out, as
# `git describe --dirty` leaves them: a build folder of another name inside
# the tree would otherwise make every build's identity new); a removed file counts by the nearest folder
# left above it (the removal changed that). Empty for a clean tree.
function(_ovik_newest_change top out failure)
  _ovik_git("${top}" _changed _failed diff --name-only HEAD)
  set(_newest "")
  if(_failed STREQUAL "" AND NOT _changed STREQUAL "")
    string(REPLACE "\n" ";" _changed "${_changed}")
    foreach(_path IN LISTS _changed)
      set(_file "${top}/${_path}")
      while(NOT EXISTS "${_file}" AND NOT _file STREQUAL "${top}")
        get_filename_component(_file "${_file}" DIRECTORY)
      endwhile()
      file(TIMESTAMP "${_file}" _time "%s" UTC)
      if(_newest STREQUAL "" OR _time GREATER _newest)
        set(_newest "${_time}")
      endif()
    endforeach()
  endif()
  set(${out} "${_newest}" PARENT_SCOPE)
  set(${failure} "${_failed}" PARENT_SCOPE)
endfunction()

# <out> gets the identity; the optional last argument names a variable that
# gets what was not as it should be, for the configure to say.
function(ovik_build_identity source_dir version override out)
  set(_build "${override}")
  set(_note "")
  set(_changed "")
  get_filename_component(_source "${source_dir}" REALPATH)
  if(_build STREQUAL "")
    set(_commit "")
    find_package(Git QUIET)
    if(NOT GIT_FOUND)
      if(EXISTS "${_source}/.git")
        set(_note "git is not installed: the build identity cannot read this tree's commit")
      endif()
    else()
      _ovik_git("${_source}" _top _failed rev-parse --show-toplevel)
      if(NOT _failed STREQUAL "")
        # A folder without a repository says so in the same words as any
        # other failure: only the former is no news.
        if(NOT _failed MATCHES "not a git repository")
          set(_note "git could not read this tree's repository: ${_failed}")
        endif()
      elseif(NOT _top STREQUAL _source)
        set(_note "the source folder is inside the git work tree ${_top}, whose commits are not this build's")
      else()
        _ovik_git("${_source}" _commit _failed show -s --format=%ct.%H HEAD)
        if(NOT _failed STREQUAL "" OR NOT _commit MATCHES "^[0-9]+\\.[0-9a-f]+$")
          set(_note "git could not read the tree's commit: ${_failed}")
          set(_commit "")
        else()
          _ovik_newest_change("${_source}" _changed _failed)
          if(NOT _failed STREQUAL "")
            set(_note "git could not tell whether the tree has changes not committed: ${_failed}")
          endif()
        endif()
      endif()
    endif()
    # A tree that is no repository of its own may be a `git archive` of one:
    # the archive wrote the commit into this file.
    if(_commit STREQUAL "" AND EXISTS "${_source}/cmake/ArchiveCommit.txt")
      file(STRINGS "${_source}/cmake/ArchiveCommit.txt" _archived LIMIT_COUNT 1)
      if(_archived MATCHES "^[0-9]+\\.[0-9a-f]+$")
        set(_commit "${_archived}")
      endif()
    endif()
    if(NOT _commit STREQUAL "")
      string(REGEX REPLACE "^([0-9]+)\\.([0-9a-f]+)$" "\\1;\\2" _commit "${_commit}")
      list(GET _commit 0 _seconds)
      list(GET _commit 1 _hash)
      string(SUBSTRING "${_hash}" 0 8 _hash)
      _ovik_utc("${_seconds}" _time)
      set(_build "git${_time}.${_hash}")
      if(NOT _changed STREQUAL "")
        _ovik_utc("${_changed}" _time)
        string(APPEND _build "+dirty${_time}")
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
  if(ARGC GREATER 4)
    set(${ARGV4} "${_note}" PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  ovik_build_identity("${SOURCE_DIR}" "${VERSION}" "${OVERRIDE}" _identity _note)
  if(REPORT)
    message(STATUS "The build's identity: ${_identity}")
    if(NOT _note STREQUAL "")
      message(STATUS "The build's identity: ${_note}")
    endif()
  endif()
  set(_text "// Made by cmake/BuildIdentity.cmake at each build.\n#define OVIK_BUILD_IDENTITY \"${_identity}\"\n")
  set(_old "")
  if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" _old)
  endif()
  if(NOT _old STREQUAL _text)
    file(WRITE "${OUTPUT}" "${_text}")
  endif()
endif()

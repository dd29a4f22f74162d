# Removes what the last `cmake --install` from this build folder put in
# place, as its record (install_record.txt, beside this script in the build
# folder) lists it: every file installed, then every folder that install
# made, once empty. Package builds do not change the record. Then the record
# itself goes, so that running this again removes nothing.
# Usage: cmake -P BUILD/uninstall.cmake
cmake_minimum_required(VERSION 3.20)

set(record "${CMAKE_CURRENT_LIST_DIR}/install_record.txt")
if(NOT EXISTS "${record}")
  message(STATUS "Nothing to uninstall: no install from ${CMAKE_CURRENT_LIST_DIR} is recorded")
  return()
endif()

file(STRINGS "${record}" lines)
set(failed "")
foreach(line IN LISTS lines)
  if(line MATCHES "^file (.*)$")
    set(file "${CMAKE_MATCH_1}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(STATUS "Removing: ${file}")
      file(REMOVE "${file}")
      if(EXISTS "${file}" OR IS_SYMLINK "${file}")
        list(APPEND failed "${file}")
      endif()
    endif()
  elseif(line MATCHES "^folder (.*)$")
    # A folder is removed only when nothing is left in it.
    set(dir "${CMAKE_MATCH_1}")
    if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
      file(GLOB left LIST_DIRECTORIES true "${dir}/*" "${dir}/.*")
      if(NOT left)
        message(STATUS "Removing: ${dir}")
        file(REMOVE_RECURSE "${dir}")
      endif()
    endif()
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "Could not remove (run as the user who installed them): ${failed}")
endif()
file(REMOVE "${record}")

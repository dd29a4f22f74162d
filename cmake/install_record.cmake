# Run by `cmake --install` before vandrel's files are installed: notes which
# of the folders the install writes to do not exist yet, and defines
# vandrel_write_install_record, run after the files are installed, which
# writes the record that uninstall.cmake follows: every file installed and
# every folder the install made, deepest first. A package build (cpack)
# installs into its own staging folder under _CPack_Packages; that install is
# not recorded, so that the record still describes the real one.
#
# Set before this runs: vandrel_record (the record's path) and
# vandrel_install_dirs (the folders written to, relative to the prefix, or
# absolute).
# The install script that includes this one sets no policies: it uses only
# what CMake has always done.

set(vandrel_destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(vandrel_recording TRUE)
if(vandrel_destination MATCHES "/_CPack_Packages/")
  set(vandrel_recording FALSE)
endif()

# The folders the install will make: those of vandrel_install_dirs and their
# parents up to the prefix, which do not exist yet.
set(vandrel_made_dirs "")
foreach(dir IN LISTS vandrel_install_dirs)
  if(IS_ABSOLUTE "${dir}")
    set(dir "$ENV{DESTDIR}${dir}")
  else()
    set(dir "${vandrel_destination}/${dir}")
  endif()
  while(NOT EXISTS "${dir}")
    list(FIND vandrel_made_dirs "${dir}" known)
    if(NOT known EQUAL -1)
      break()
    endif()
    list(APPEND vandrel_made_dirs "${dir}")
    get_filename_component(parent "${dir}" DIRECTORY)
    if(parent STREQUAL dir)
      break()
    endif()
    set(dir "${parent}")
  endwhile()
endforeach()

# The folders an earlier install from this build folder made, which this one
# finds already there, are still this program's to remove.
if(vandrel_recording AND EXISTS "${vandrel_record}")
  file(STRINGS "${vandrel_record}" earlier REGEX "^folder ")
  foreach(line IN LISTS earlier)
    string(SUBSTRING "${line}" 7 -1 dir)
    list(FIND vandrel_made_dirs "${dir}" known)
    if(EXISTS "${dir}" AND known EQUAL -1)
      list(APPEND vandrel_made_dirs "${dir}")
    endif()
  endforeach()
endif()

function(vandrel_write_install_record)
  if(NOT vandrel_recording)
    return()
  endif()
  set(lines "")
  # The manifest names the files without DESTDIR, where they were put.
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    string(APPEND lines "file $ENV{DESTDIR}${file}\n")
  endforeach()
  # Deepest first, so that each folder is emptied before its parent.
  set(dirs ${vandrel_made_dirs})
  list(SORT dirs ORDER DESCENDING)
  foreach(dir IN LISTS dirs)
    string(APPEND lines "folder ${dir}\n")
  endforeach()
  file(WRITE "${vandrel_record}" "${lines}")
endfunction()

# Build helpers shared by every folder of the tree.

# kivo_library(<name> <folder> [EXCLUDE file ...] [LIBS ...])
# One static library of every .cpp in <folder>; the folder is its include path.
function(kivo_library name folder)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.c)
  foreach(x ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${folder}/${x})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${folder} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${folder} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# kivo_version_info(<target> FILE a.b.c.d [PRODUCT a.b.c.d] [LIBRARY])
# Gives the binary a version resource: the .kivo_version section holding the
# 52-byte fixed file information that SysGetFileVersion reads back.
function(kivo_version_info target)
  cmake_parse_arguments(ARG "LIBRARY" "FILE;PRODUCT" "" ${ARGN})
  if(NOT ARG_FILE)
    set(ARG_FILE ${PROJECT_VERSION})
  endif()
  if(NOT ARG_PRODUCT)
    set(ARG_PRODUCT ${ARG_FILE})
  endif()
  foreach(kind FILE PRODUCT)
    string(REPLACE "." ";" parts "${ARG_${kind}}")
    list(LENGTH parts n)
    while(n LESS 4)
      list(APPEND parts 0)
      math(EXPR n "${n} + 1")
    endwhile()
    list(GET parts 0 KIVO_VI_${kind}_MAJOR)
    list(GET parts 1 KIVO_VI_${kind}_MINOR)
    list(GET parts 2 KIVO_VI_${kind}_BUILD)
    list(GET parts 3 KIVO_VI_${kind}_REVISION)
  endforeach()
  if(ARG_LIBRARY)
    set(KIVO_VI_TYPE 2)
  else()
    set(KIVO_VI_TYPE 1)
  endif()
  string(MAKE_C_IDENTIFIER "${target}" KIVO_VI_ID)
  set(out ${CMAKE_BINARY_DIR}/generated/version_info_${KIVO_VI_ID}.c)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version_info.c.in ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()

# kivo_install_folders(<folder> ...)
# Names every folder below the prefix that the install puts files in, and
# gives each folder the install makes on the way to them mode 0755, whatever
# the installing umask: cmake makes them with mkdir, which the umask narrows
# (under 077 the web server's account could not reach the programs).
# Folders that were there before (/usr, /opt, a staging folder) keep their
# modes. Call it before the first install rule; the mode step runs after the
# last one, and fails the install when a file landed in a folder not named.
function(kivo_install_folders)
  set(folders "${ARGN}")
  install(CODE "
    set(_kivo_made_folders \"\")
    foreach(folder IN ITEMS ${folders})
      set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${folder}\")
      while(path AND NOT EXISTS \"\${path}\")
        list(APPEND _kivo_made_folders \"\${path}\")
        get_filename_component(path \"\${path}\" DIRECTORY)
      endwhile()
    endforeach()
    list(REMOVE_DUPLICATES _kivo_made_folders)
  ")
  # The manifest names the files without DESTDIR.
  set_property(GLOBAL PROPERTY KIVO_INSTALL_FOLDER_MODES_CODE "
    foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      get_filename_component(folder \"\${file}\" DIRECTORY)
      set(known FALSE)
      foreach(name IN ITEMS ${folders})
        get_filename_component(want \"\${CMAKE_INSTALL_PREFIX}/\${name}\" ABSOLUTE)
        if(folder STREQUAL want)
          set(known TRUE)
        endif()
      endforeach()
      if(NOT known)
        message(FATAL_ERROR \"\${file} lies in a folder that kivo_install_folders does not name\")
      endif()
    endforeach()
    foreach(path IN LISTS _kivo_made_folders)
      file(CHMOD \"\${path}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
           GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endforeach()
  ")
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _kivo_install_folder_modes)
endfunction()

# The last install step of kivo_install_folders.
function(_kivo_install_folder_modes)
  get_property(code GLOBAL PROPERTY KIVO_INSTALL_FOLDER_MODES_CODE)
  install(CODE "${code}")
endfunction()

# orvo_openni_module(<folder> <target>)
#
# Adds one of the project's OpenNI modules: builds <folder> (when it is there)
# and puts what it installs in the `modules` component, the Debian modules
# package, which registers the library of <target> with the framework on
# install and unregisters it on removal. A module installs its library into
# ORVO_OPENNI_MODULE_DIR (lib/orvo-openni), its data under share/orvo-openni.
# Adding a module to the packages is one call in the top-level CMakeLists.txt.
# A macro, so that what the folder sets in its PARENT_SCOPE reaches the caller.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(ORVO_OPENNI_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/orvo-openni)

macro(orvo_openni_module folder target)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt)
    set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME modules)
    add_subdirectory(${folder})
    unset(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "orvo_openni_module: ${folder} defines no target ${target}")
    endif()
    set_property(GLOBAL APPEND PROPERTY ORVO_OPENNI_REGISTERED_MODULES
      "${CMAKE_INSTALL_FULL_LIBDIR}/orvo-openni/$<TARGET_FILE_NAME:${target}>")
  endif()
endmacro()

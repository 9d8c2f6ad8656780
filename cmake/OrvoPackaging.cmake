# The Debian packages, made by CPack's DEB generator from the install
# components (docs/packaging.md):
#   runtime     -> liborvo-openni<soversion>  the shared library
#   development -> liborvo-openni-dev         headers, CMake package, pkg-config file (API reference optional)
#   tools       -> orvo-openni                the command-line tool, with the viewer built in
#   modules     -> orvo-openni-modules        the OpenNI modules (cmake/OrvoModules.cmake), registered on install
#   python      -> python3-orvo-openni        the Python package, for Debian's python3
# Build them from a build configured with -DBUILD_SHARED_LIBS=ON and
# -DCMAKE_INSTALL_PREFIX=/usr: `cmake --build <build> --target package`.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(ORVO_OPENNI_PACKAGE_REVISION 1 CACHE STRING
  "The Debian revision of the packages: their version is <project version>-<revision>")
set(ORVO_OPENNI_PACKAGE_MAINTAINER "Orvo OpenNI maintainers <maintainers@orvo-openni.invalid>" CACHE STRING
  "The Maintainer field of the Debian packages (name <address>)")
option(ORVO_OPENNI_PACKAGE_API_REFERENCE
  "Put the API reference (HTML, the docs target, Doxygen) into the -dev package" OFF)
if(NOT ORVO_OPENNI_PACKAGE_REVISION MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "ORVO_OPENNI_PACKAGE_REVISION '${ORVO_OPENNI_PACKAGE_REVISION}' is not a Debian revision "
    "(a digit, then letters, digits, . + ~)")
endif()
set(deb_version ${PROJECT_VERSION}-${ORVO_OPENNI_PACKAGE_REVISION})

get_target_property(library_type_for_packages orvo_openni TYPE)
set(ORVO_OPENNI_PACKAGE_RUNTIME liborvo-openni${ORVO_OPENNI_SOVERSION})
set(ORVO_OPENNI_PACKAGE_DEVELOPMENT liborvo-openni-dev)
set(ORVO_OPENNI_PACKAGE_TOOLS orvo-openni)
set(ORVO_OPENNI_PACKAGE_MODULES orvo-openni-modules)
set(ORVO_OPENNI_PACKAGE_PYTHON python3-orvo-openni)

set(components runtime development tools modules)
if(ORVO_OPENNI_PYTHON)
  list(APPEND components python)
endif()

# What every package holds under /usr/share/doc/<package>: the copyright file
# and the changelog, compressed as Debian's tools do (gzip -9n: no name, no
# time). Packages only: a plain `cmake --install` leaves them out.
set(debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set(out ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${out})
# The date of the changelog entry: SOURCE_DATE_EPOCH when set (reproducible builds).
string(TIMESTAMP ORVO_OPENNI_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${debian}/changelog.in ${out}/changelog @ONLY)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
execute_process(COMMAND ${GZIP_EXECUTABLE} -9nc ${out}/changelog OUTPUT_FILE ${out}/changelog.Debian.gz
  COMMAND_ERROR_IS_FATAL ANY)
foreach(component IN LISTS components)
  string(TOUPPER ${component} upper)
  set(package ${ORVO_OPENNI_PACKAGE_${upper}})
  set(copyright ${debian}/copyright)
  if(component STREQUAL "tools")
    set(copyright ${debian}/copyright-tools)  # with the three.js the viewer's page embeds
  endif()
  install(FILES ${copyright} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} RENAME copyright
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${out}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The tool's manual page, compressed when the project is configured.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${debian}/orvo-openni.1)
execute_process(COMMAND ${GZIP_EXECUTABLE} -9nc ${debian}/orvo-openni.1 OUTPUT_FILE ${out}/orvo-openni.1.gz
  COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${out}/orvo-openni.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools EXCLUDE_FROM_ALL)

if(ORVO_OPENNI_PACKAGE_API_REFERENCE)
  # Built by `cmake --build <build> --target docs` before `package`.
  install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/html/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ORVO_OPENNI_PACKAGE_DEVELOPMENT}/html COMPONENT development
    EXCLUDE_FROM_ALL)
endif()

# The modules package's maintainer scripts, with the modules it registers
# (cmake/OrvoModules.cmake). The paths hold generator expressions: file(GENERATE).
get_property(registered GLOBAL PROPERTY ORVO_OPENNI_REGISTERED_MODULES)
list(JOIN registered " " ORVO_OPENNI_PACKAGE_REGISTERED)
set(ORVO_OPENNI_PACKAGE_STATE /var/lib/${ORVO_OPENNI_PACKAGE_MODULES})
foreach(script postinst prerm postrm)
  configure_file(${debian}/modules.${script}.in ${out}/modules.${script}.in @ONLY)
  file(GENERATE OUTPUT ${out}/modules/${script} INPUT ${out}/modules.${script}.in
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
foreach(script postinst prerm)
  configure_file(${debian}/python.${script}.in ${out}/python/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
# The library's package tells ldconfig through its trigger, not a script.
file(WRITE ${out}/runtime/triggers "activate-noawait ldconfig\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvo-openni)
set(CPACK_PACKAGE_VENDOR "Orvo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ORVO_OPENNI_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ORVO_OPENNI_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on Debian's own packages, from what the binaries link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where the library is found while the packages that link it are made (it
# gets no dependency from there: that is `exactly` below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_PACKAGE_SOURCE orvo-openni)
# The library's shlibs file: what links it needs this version or a later one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The packages of one build go together: each needs the library of exactly its version.
set(exactly "${ORVO_OPENNI_PACKAGE_RUNTIME} (= ${deb_version})")
# Checked when the packages are made, not when the project is configured: a
# packaging build is shared and installs into /usr, and every install rule
# belongs to a package (a rule without COMPONENT would be left out silently).
get_cmake_property(unpackaged COMPONENTS)
list(REMOVE_ITEM unpackaged ${components})
set(CPACK_PROJECT_CONFIG_FILE ${out}/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "
# Written by cmake/OrvoPackaging.cmake.
if(NOT \"${library_type_for_packages}\" STREQUAL \"SHARED_LIBRARY\" OR NOT \"${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")
  message(FATAL_ERROR \"The Debian packages are made from a build configured with -DBUILD_SHARED_LIBS=ON \"
    \"-DCMAKE_INSTALL_PREFIX=/usr (this one: library ${library_type_for_packages}, prefix ${CMAKE_INSTALL_PREFIX}); \"
    \"see docs/packaging.md\")
endif()
if(NOT \"${unpackaged}\" STREQUAL \"\")
  message(FATAL_ERROR \"Install components in no package: ${unpackaged} (cmake/OrvoPackaging.cmake)\")
endif()
")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ORVO_OPENNI_PACKAGE_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${out}/runtime/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "C++20 object model over OpenNI 1.x - shared library
Orvo::OpenNI is a C++20 object model over the C interface of the OpenNI 1.x
framework: contexts, production nodes, frames, users and skeletons,
recordings, as values and objects with clear errors.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${ORVO_OPENNI_PACKAGE_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${exactly}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "C++20 object model over OpenNI 1.x - development files
Orvo::OpenNI is a C++20 object model over the C interface of the OpenNI 1.x
framework: contexts, production nodes, frames, users and skeletons,
recordings, as values and objects with clear errors.
.
This package holds the headers, the CMake package (find_package(OrvoOpenNI),
target Orvo::OpenNI) and the pkg-config file (orvo-openni).")
if(ORVO_OPENNI_PACKAGE_API_REFERENCE)
  string(APPEND CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "
The API reference is in /usr/share/doc/${ORVO_OPENNI_PACKAGE_DEVELOPMENT}/html.")
endif()

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${ORVO_OPENNI_PACKAGE_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${exactly}")
# Without a configuration, the tool opens the virtual sensor's.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "${ORVO_OPENNI_PACKAGE_MODULES} (= ${deb_version})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line tool for OpenNI 1.x sensors and recordings
orvo-openni shows what an OpenNI 1.x framework offers (info), tracks users
(track), records, repairs and exports recordings, and serves a browser
viewer of depth, image, users and the point cloud (view), built in.
.
It is built on Orvo::OpenNI, a C++20 object model over the framework's C
interface. With orvo-openni-modules installed it runs on the virtual sensor,
without hardware.")

set(CPACK_DEBIAN_MODULES_PACKAGE_NAME ${ORVO_OPENNI_PACKAGE_MODULES})
set(CPACK_DEBIAN_MODULES_PACKAGE_SECTION science)
# niReg registers the modules; the framework's mock nodes, codecs and
# recorder (libopenni0) serve recording and playback.
set(CPACK_DEBIAN_MODULES_PACKAGE_DEPENDS "openni-utils, libopenni0")
set(CPACK_DEBIAN_MODULES_PACKAGE_CONTROL_EXTRA
  ${out}/modules/postinst ${out}/modules/prerm ${out}/modules/postrm)
set(CPACK_COMPONENT_MODULES_DESCRIPTION "OpenNI 1.x modules of Orvo::OpenNI, with a virtual sensor
Modules for the OpenNI 1.x framework, registered in its registry
(/var/lib/ni/modules.xml) on install and unregistered on removal.
.
The virtual sensor (vendor Orvo) simulates a room with people in it: depth,
image, user and scene nodes with skeletons, from preset scenarios or YAML
files, with a real sensor's flaws or exact output. Applications, tests and
demos run on it without hardware.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${ORVO_OPENNI_PACKAGE_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
if(ORVO_OPENNI_PYTHON)
  # Built for one interpreter version: the extension's ABI tag names it.
  math(EXPR next_minor "${Python_VERSION_MINOR} + 1")
  set(python_now ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "${exactly}, python3 (>= ${python_now}~), python3 (<< ${Python_VERSION_MAJOR}.${next_minor}), python3-numpy")
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${out}/python/postinst ${out}/python/prerm)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "C++20 object model over OpenNI 1.x - Python 3 package
Orvo::OpenNI is a C++20 object model over the C interface of the OpenNI 1.x
framework. This package gives it to Python 3 as the module orvo_openni:
sessions, frames as NumPy arrays, users and skeletons, point clouds and
recordings, with type stubs.")

include(CPack)

# Installs the build into a scratch prefix and builds the consumer project
# against it; every file installed must be below the prefix, and where the
# build has the Python package, the interpreter imports it from there.
# Arguments: BUILD, SOURCE, WORK, GENERATOR, FLAGS (the build's sanitizer
# flags, which a consumer of a sanitized library needs too), PYTHON (the
# interpreter the package is built for; empty without the package).
file(REMOVE_RECURSE ${WORK})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN}\n${out}")
  endif()
endfunction()
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix)
file(STRINGS ${BUILD}/install_manifest.txt installed)
foreach(file IN LISTS installed)
  string(FIND "${file}" "${WORK}/prefix/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "installed outside the prefix ${WORK}/prefix: ${file}")
  endif()
endforeach()
# The sanitizer build's package needs the sanitizers' runtime preloaded (python/tests).
if(PYTHON AND NOT FLAGS)
  file(GLOB_RECURSE inits ${WORK}/prefix/__init__.py)
  list(FILTER inits INCLUDE REGEX "/orvo_openni/__init__\\.py$")
  if(NOT inits)
    message(FATAL_ERROR "the Python package was not installed below ${WORK}/prefix")
  endif()
  list(GET inits 0 init)
  get_filename_component(package ${init} DIRECTORY)
  get_filename_component(packages ${package} DIRECTORY)
  run(${CMAKE_COMMAND} -E env PYTHONPATH=${packages} ${PYTHON} -c
      "import orvo_openni, sys; sys.exit(0 if orvo_openni.__file__.startswith('${WORK}/prefix/') else orvo_openni.__file__)")
endif()
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${WORK}/prefix
    "-DCMAKE_CXX_FLAGS=${FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK}/build)

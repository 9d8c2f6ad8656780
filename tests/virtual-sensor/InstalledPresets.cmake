# Installs the build into a scratch prefix and runs the presets test on the
# installed module. Arguments: BUILD, WORK, TESTS (the test program), LIBDIR.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install failed:\n${out}")
endif()
set(module ${WORK}/${LIBDIR}/orvo-openni/libOrvoVirtualSensor.so)
if(NOT EXISTS ${module})
  message(FATAL_ERROR "the module is not installed at ${module}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=ORVO_VIRTUAL_SENSOR_SCENARIOS ORVO_TEST_INSTALLED_MODULE=${module}
                        ${TESTS} --gtest_filter=PresetsTest.*
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed module does not find its presets:\n${out}")
endif()

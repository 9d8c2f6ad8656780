# The tool's PNG and JPEG writer (apps/orvo-openni/Png.cpp) built into
# `target` with the libraries it needs: for the tool, the writer's test and
# the PNG benchmarks.
function(orvo_openni_png_writer target)
  find_package(PNG REQUIRED)
  find_package(JPEG REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
  pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/apps/orvo-openni/Png.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/apps/orvo-openni)
  target_link_libraries(${target} PRIVATE PNG::PNG JPEG::JPEG PkgConfig::DEFLATE PkgConfig::ISAL)
endfunction()

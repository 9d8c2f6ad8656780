# The MCAP container and the ROS 2 messages in CDR (docs/ros2.md): a static
# library of the tool, also built alone by the fuzz harness of its reader.
if(NOT TARGET orvo_openni_formats)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
  pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  add_library(orvo_openni_formats STATIC ${dir}/Cdr.cpp ${dir}/Mcap.cpp ${dir}/RosMessages.cpp)
  target_include_directories(orvo_openni_formats PUBLIC ${dir})
  target_link_libraries(orvo_openni_formats PUBLIC PkgConfig::ZSTD PkgConfig::LZ4 PkgConfig::DEFLATE)
endif()

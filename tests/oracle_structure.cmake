# Directory loading checked against libtiff over the shared corpus.
find_package(TIFF)
if(TIFF_FOUND)
  add_executable(oracle_structure ${CMAKE_CURRENT_SOURCE_DIR}/oracle_structure.cpp)
  target_link_libraries(oracle_structure PRIVATE fltiff_core testhost TIFF::TIFF GTest::gtest GTest::gtest_main)
  target_compile_options(oracle_structure PRIVATE ${FLTIFF_WARNINGS})
  add_test(NAME oracle_structure COMMAND oracle_structure)
endif()

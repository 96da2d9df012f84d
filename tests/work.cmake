# Work-counted builds: the filter's code compiled again with
# FLTIFF_COUNT_WORK, so that its decoders count the steps they take
# (tiff/flwork.h), for the tests that bound work by the input's bytes
# (tests/work/) and for the cost-bounded fuzz target's replay.
get_target_property(FLTIFF_COUNTED_SOURCES fltiff_core SOURCES)
get_target_property(FLTIFF_COUNTED_DEFS fltiff_core COMPILE_DEFINITIONS)
get_target_property(FLTIFF_COUNTED_LIBS fltiff_core LINK_LIBRARIES)
add_library(fltiff_core_counted OBJECT ${FLTIFF_COUNTED_SOURCES})
target_include_directories(fltiff_core_counted PUBLIC ${FLTIFF_CORE_DIRS} ${CMAKE_SOURCE_DIR}/platform)
target_compile_options(fltiff_core_counted PRIVATE ${FLTIFF_WARNINGS})
if(FLTIFF_COUNTED_DEFS)
  target_compile_definitions(fltiff_core_counted PUBLIC ${FLTIFF_COUNTED_DEFS})
endif()
target_compile_definitions(fltiff_core_counted PUBLIC FLTIFF_COUNT_WORK=1)
if(FLTIFF_COUNTED_LIBS)
  target_link_libraries(fltiff_core_counted PUBLIC ${FLTIFF_COUNTED_LIBS})
endif()

# The cost-bounded fuzz target over its seeds and regression inputs.
add_executable(replay_fuzz_cost ${CMAKE_SOURCE_DIR}/fuzz/fuzz_cost.cpp ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
target_include_directories(replay_fuzz_cost PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
target_link_libraries(replay_fuzz_cost PRIVATE fltiff_core_counted hostkit flplat_test)
target_compile_options(replay_fuzz_cost PRIVATE ${FLTIFF_WARNINGS})
add_test(NAME fuzz_replay_fuzz_cost
  COMMAND replay_fuzz_cost ${CMAKE_SOURCE_DIR}/fuzz/seeds/fuzz_cost ${CMAKE_SOURCE_DIR}/fuzz/regress/fuzz_cost)

# Work and memory of small files that claim big images.
add_executable(test_sweep_cost ${CMAKE_CURRENT_SOURCE_DIR}/work/test_sweep_cost.cpp)
target_include_directories(test_sweep_cost PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(test_sweep_cost PRIVATE fltiff_core_counted hostkit testhost GTest::gtest GTest::gtest_main)
target_compile_options(test_sweep_cost PRIVATE ${FLTIFF_WARNINGS})
add_test(NAME test_sweep_cost COMMAND test_sweep_cost)

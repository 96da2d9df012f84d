# The fuzz targets' entry points, built with a plain main instead of
# libFuzzer, run over their seeds (fuzz/seeds/<target>) and every input
# that ever failed (fuzz/regress/<target>).  No clang needed; under
# FLTIFF_SANITIZE they run with the sanitizers like every other test.
set(FLTIFF_FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)
set(FLTIFF_REPLAYED fuzz_stream fuzz_restore fuzz_lzw fuzz_packbits fuzz_fax)
# The zlib decoder's target compares with libdeflate.
if(FLTIFF_WITH_DEFLATE)
  list(APPEND FLTIFF_REPLAYED fuzz_inflate)
endif()
foreach(t ${FLTIFF_REPLAYED})
  add_executable(replay_${t} ${FLTIFF_FUZZ_DIR}/${t}.cpp ${FLTIFF_FUZZ_DIR}/replay_main.cpp)
  target_include_directories(replay_${t} PRIVATE ${FLTIFF_FUZZ_DIR})
  target_link_libraries(replay_${t} PRIVATE fltiff_core hostkit flplat_test)
  target_compile_options(replay_${t} PRIVATE ${FLTIFF_WARNINGS})
  add_test(NAME fuzz_replay_${t}
    COMMAND replay_${t} ${FLTIFF_FUZZ_DIR}/seeds/${t} ${FLTIFF_FUZZ_DIR}/regress/${t})
endforeach()

# Oracle tests of the fltiff command: files written by libtiff's tools,
# ImageMagick and a small writer of our own, rendered by fltiff and compared
# with libtiff's decoding (tiffref); the same over FLTIFF_CORPUS_DIR when it
# is there; the command line's errors and exit statuses; and installation.
find_package(TIFF)
find_program(FLTIFF_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)

if(TARGET fltiff_cmd AND TIFF_FOUND AND FLTIFF_PYTHON)
  add_executable(tiffref ${CMAKE_CURRENT_SOURCE_DIR}/oracle/tiffref.cpp)
  target_link_libraries(tiffref PRIVATE TIFF::TIFF)
  target_compile_options(tiffref PRIVATE ${FLTIFF_WARNINGS})

  # A stand-in filter with chosen faults, which fltiff check must find.
  add_library(fakefilter MODULE ${CMAKE_CURRENT_SOURCE_DIR}/oracle/fakefilter.cpp)
  target_include_directories(fakefilter PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(fakefilter PRIVATE ${FLTIFF_WARNINGS})

  # The compressions of the codecs the build has.
  set(ORACLE_CODECS)
  if(FLTIFF_WITH_DEFLATE)
    list(APPEND ORACLE_CODECS 8 32946)
  endif()
  if(FLTIFF_WITH_ZSTD)
    list(APPEND ORACLE_CODECS 50000)
  endif()
  if(FLTIFF_WITH_JPEG)
    list(APPEND ORACLE_CODECS 7)
  endif()
  string(REPLACE ";" "," ORACLE_CODECS "${ORACLE_CODECS}")
  set(ORACLE_ARGS --fltiff $<TARGET_FILE:fltiff_cmd> --tiffref $<TARGET_FILE:tiffref>
      --fakefilter $<TARGET_FILE:fakefilter> --codecs=${ORACLE_CODECS})
  foreach(mode generated cli corpus)
    add_test(NAME oracle_${mode}
      COMMAND ${FLTIFF_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/oracle/oracle.py ${mode} ${ORACLE_ARGS}
              --work ${CMAKE_CURRENT_BINARY_DIR}/oracle-${mode}
              --corpus ${FLTIFF_CORPUS_DIR})
    set_tests_properties(oracle_${mode} PROPERTIES TIMEOUT 1200)
    fltiff_skippable(oracle_${mode})
  endforeach()
  # The sanitizers' reports must end the run at once.
  set_property(TEST oracle_generated oracle_cli oracle_corpus APPEND PROPERTY ENVIRONMENT
    "ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
elseif(TARGET fltiff_cmd)
  foreach(mode generated cli corpus)
    fltiff_unavailable(oracle_${mode} "libtiff (libtiff-dev) or /usr/bin/python3 is missing")
  endforeach()
endif()

if(TARGET fltiff_cmd)
  # Installs into a folder of the build tree, then builds a host against the
  # installed package (find_package and pkg-config) and runs it and the
  # installed fltiff.
  add_test(NAME install_package
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DWORK=${CMAKE_CURRENT_BINARY_DIR}/install-test
      -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/oracle/consumer
      -DSAMPLE=${CMAKE_SOURCE_DIR}/samples/sample.tif
      -DSANITIZE=${FLTIFF_SANITIZE}
      -DGENERATOR=${CMAKE_GENERATOR}
      -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/oracle/install_test.cmake)
  set_tests_properties(install_package PROPERTIES TIMEOUT 300)
endif()

if(TARGET fltiff_cmd)
  # The command's host file block (the host kit's) on its own.
  add_executable(host_hostfile_test ${CMAKE_CURRENT_SOURCE_DIR}/oracle/hostfile_test.cpp)
  target_link_libraries(host_hostfile_test PRIVATE hostkit fltiff_gtest_main)
  target_compile_options(host_hostfile_test PRIVATE ${FLTIFF_WARNINGS})
  add_test(NAME host_hostfile COMMAND host_hostfile_test)
  fltiff_skippable(host_hostfile)
endif()

if(TARGET fltiff_cmd)
  # The command's messages from the section record.
  add_executable(host_names_test ${CMAKE_CURRENT_SOURCE_DIR}/oracle/names_test.cpp ${CMAKE_SOURCE_DIR}/host/names.cpp)
  target_include_directories(host_names_test PRIVATE ${CMAKE_SOURCE_DIR}/host ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(host_names_test PRIVATE GTest::gtest GTest::gtest_main)
  target_compile_options(host_names_test PRIVATE ${FLTIFF_WARNINGS})
  add_test(NAME host_names COMMAND host_names_test)
endif()

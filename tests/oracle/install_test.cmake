# Installs the build into WORK/prefix and uses it as its users would.
# Called by CTest with -DBUILD_DIR -DWORK -DSOURCE -DSAMPLE -DSANITIZE -DGENERATOR -DLIBDIR.
file(REMOVE_RECURSE ${WORK})
set(PREFIX ${WORK}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nexit ${rc}\n${out}\n${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

set(CMAKE_INSTALL_LIBDIR ${LIBDIR})
foreach(f bin/fltiff share/man/man1/fltiff.1 include/fltiff/fltiff.h lib/cmake/FLTIFF/FLTIFFConfig.cmake
          lib/cmake/FLTIFF/FLTIFFConfigVersion.cmake lib/pkgconfig/fltiff.pc)
  string(REPLACE "lib/" "${CMAKE_INSTALL_LIBDIR}/" f "${f}")
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB sonames ${PREFIX}/${CMAKE_INSTALL_LIBDIR}/libfltiff.so.1)
if(NOT sonames)
  message(FATAL_ERROR "libfltiff.so.1 (the soname) is not installed")
endif()

# The installed command finds the installed library.
run(${PREFIX}/bin/fltiff --version)
if(NOT OUT MATCHES "filter ${PREFIX}/bin/.*libfltiff\\.so.* built ")
  message(FATAL_ERROR "fltiff --version: ${OUT}")
endif()

# pkg-config describes the installed place, wherever the prefix is.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs fltiff)
  string(STRIP "${OUT}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(GET flags 0 inc)
  string(REGEX REPLACE "^-I" "" inc "${inc}")
  if(NOT EXISTS ${inc}/fltiff.h)
    message(FATAL_ERROR "pkg-config --cflags gives ${inc}, which has no fltiff.h")
  endif()
endif()

# find_package(FLTIFF) in a project of its own.
set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=address,undefined")
endif()
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${PREFIX} "-DCMAKE_C_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build ${WORK}/consumer)
file(READ ${WORK}/consumer/library.txt lib)
run(${WORK}/consumer/linked)
run(${WORK}/consumer/minihost ${SAMPLE} ${lib})
message(STATUS "minihost: ${OUT}")

# The host says how it is used, and finds the installed library by its
# soname on the loader's path (LD_LIBRARY_PATH, as the README says).
execute_process(COMMAND ${WORK}/consumer/minihost RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL 2 OR NOT err MATCHES "^usage: .*minihost FILE.tif")
  message(FATAL_ERROR "minihost without arguments: exit ${rc}, ${err}")
endif()
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/${CMAKE_INSTALL_LIBDIR} ${WORK}/consumer/minihost ${SAMPLE})
if(NOT OUT MATCHES "^[1-9][0-9]* sections, [1-9][0-9]* rows, 0 failed\n$")
  message(FATAL_ERROR "minihost by soname: ${OUT}")
endif()
execute_process(COMMAND ${WORK}/consumer/minihost ${SAMPLE} ${WORK}/no-such-library.so
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL 1 OR NOT err MATCHES "^cannot load the filter: .*no-such-library.so")
  message(FATAL_ERROR "minihost with a missing library: exit ${rc}, ${err}")
endif()

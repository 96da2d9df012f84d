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
foreach(f bin/fltiff include/fltiff/fltiff.h lib/cmake/FLTIFF/FLTIFFConfig.cmake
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
run(${WORK}/consumer/minihost ${lib} ${SAMPLE})
message(STATUS "minihost: ${OUT}")

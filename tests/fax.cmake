# The fax decoders checked against an independent encoder: libtiff writes
# the files (in-process for the unit oracle; libtiff-tools for the
# end-to-end tests).
find_package(TIFF)
if(TIFF_FOUND)
  foreach(t test_faxoracle e2e_fax)
    if(TARGET ${t})
      target_link_libraries(${t} PRIVATE TIFF::TIFF)
      target_compile_definitions(${t} PRIVATE FLTIFF_HAVE_LIBTIFF=1)
    endif()
  endforeach()
endif()

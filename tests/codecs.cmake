# The codec tests compress their fixtures with the libraries' own encoders,
# where the build has the codec; they know which codecs it has.
# The fault sweeps take the codecs' seeds only where the build has them.
foreach(t e2e_sweep e2e_sweep_bounds)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE
      FLTIFF_WITH_DEFLATE=$<BOOL:${FLTIFF_WITH_DEFLATE}>
      FLTIFF_WITH_ZSTD=$<BOOL:${FLTIFF_WITH_ZSTD}>
      FLTIFF_WITH_JPEG=$<BOOL:${FLTIFF_WITH_JPEG}>)
  endif()
endforeach()
if(TARGET e2e_deflate_zstd)
  target_compile_definitions(e2e_deflate_zstd PRIVATE
    FLTIFF_WITH_DEFLATE=$<BOOL:${FLTIFF_WITH_DEFLATE}>
    FLTIFF_WITH_ZSTD=$<BOOL:${FLTIFF_WITH_ZSTD}>)
  target_link_libraries(e2e_deflate_zstd PRIVATE ${FLTIFF_CODEC_LIBS})
endif()
if(TARGET e2e_big_strips)
  target_compile_definitions(e2e_big_strips PRIVATE FLTIFF_WITH_ZSTD=$<BOOL:${FLTIFF_WITH_ZSTD}>)
  target_link_libraries(e2e_big_strips PRIVATE ${FLTIFF_CODEC_LIBS})
endif()
if(TARGET e2e_jpeg)
  target_compile_definitions(e2e_jpeg PRIVATE FLTIFF_WITH_JPEG=$<BOOL:${FLTIFF_WITH_JPEG}>)
  target_link_libraries(e2e_jpeg PRIVATE ${FLTIFF_CODEC_LIBS})
endif()
if(TARGET e2e_big_deflate)
  target_compile_definitions(e2e_big_deflate PRIVATE FLTIFF_WITH_DEFLATE=$<BOOL:${FLTIFF_WITH_DEFLATE}>)
  target_link_libraries(e2e_big_deflate PRIVATE ${FLTIFF_CODEC_LIBS})
endif()
if(TARGET e2e_big_planes)
  target_compile_definitions(e2e_big_planes PRIVATE FLTIFF_WITH_DEFLATE=$<BOOL:${FLTIFF_WITH_DEFLATE}>
    FLTIFF_WITH_ZSTD=$<BOOL:${FLTIFF_WITH_ZSTD}> FLTIFF_WITH_JPEG=$<BOOL:${FLTIFF_WITH_JPEG}>)
  target_link_libraries(e2e_big_planes PRIVATE ${FLTIFF_CODEC_LIBS})
endif()
if(TARGET e2e_big_jpeg)
  target_compile_definitions(e2e_big_jpeg PRIVATE FLTIFF_WITH_JPEG=$<BOOL:${FLTIFF_WITH_JPEG}>)
  target_link_libraries(e2e_big_jpeg PRIVATE ${FLTIFF_CODEC_LIBS})
endif()
if(TARGET e2e_zstd_window)
  target_compile_definitions(e2e_zstd_window PRIVATE FLTIFF_WITH_ZSTD=$<BOOL:${FLTIFF_WITH_ZSTD}>)
  target_link_libraries(e2e_zstd_window PRIVATE ${FLTIFF_CODEC_LIBS})
endif()

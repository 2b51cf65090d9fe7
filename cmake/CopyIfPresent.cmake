# cmake -DSRC=<folder> -DDST=<folder> -P CopyIfPresent.cmake
# Copies SRC to DST when SRC exists; does nothing otherwise.
if(IS_DIRECTORY "${SRC}")
  file(COPY "${SRC}/" DESTINATION "${DST}")
endif()

# cmake -DDIR=<folder> -DOUT=<file> -P JoinCertificates.cmake
# Joins every DIR/*.crt into OUT in name order, each ending in a line end
# (as update-ca-certificates joins them), so equal folders give equal bytes.
file(GLOB certs LIST_DIRECTORIES false ${DIR}/*.crt)
if(NOT certs)
  message(FATAL_ERROR "no certificate in ${DIR}")
endif()
list(SORT certs)
set(joined "")
foreach(cert IN LISTS certs)
  file(READ ${cert} text)
  if(NOT text MATCHES "\n$")
    string(APPEND text "\n")
  endif()
  string(APPEND joined "${text}")
endforeach()
file(WRITE ${OUT}.tmp "${joined}")
file(RENAME ${OUT}.tmp ${OUT})

# Writes the root list: every certificate Debian's ca-certificates package
# ships (not the admin-editable /etc/ssl/certs bundle), in name order, and
# for the test variant the build's test authority after them.
#   cmake -DOUT=<file> [-DEXTRA=<pem>] -P make_roots.cmake
file(GLOB certs /usr/share/ca-certificates/mozilla/*.crt)
list(SORT certs)
if(NOT certs)
  message(FATAL_ERROR "no certificates in /usr/share/ca-certificates/mozilla (install ca-certificates)")
endif()
set(text "")
foreach(c ${certs})
  file(READ ${c} pem)
  string(APPEND text "${pem}")
endforeach()
if(EXTRA)
  file(READ ${EXTRA} pem)
  string(APPEND text "${pem}")
endif()
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})

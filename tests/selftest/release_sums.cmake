# Writes the SHA-256 of each of PROGRAMS into OUTPUT as sha256sum does ("HEX  NAME"), with
# CR LF, as the self-test package's texts are stored:
#   cmake -DOUTPUT=FILE "-DPROGRAMS=A;B" -P release_sums.cmake
set(sums "")
foreach(program ${PROGRAMS})
  file(SHA256 ${program} hash)
  get_filename_component(name ${program} NAME)
  string(APPEND sums "${hash}  ${name}\r\n")
endforeach()
file(WRITE ${OUTPUT} "${sums}")

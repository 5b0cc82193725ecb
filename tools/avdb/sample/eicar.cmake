# Writes the EICAR anti-virus test file (the industry's harmless test string) in three
# common forms: as published, and ended with LF or CR LF. The string is put together
# here from pieces so that no file of the source tree is itself flagged by scanners.
# Usage: cmake -DOUT=<folder> -P eicar.cmake
set(p1 "X5O!P%@AP[4")
set(p2 "\\PZX54(P^)7CC)7}")
set(p3 "$EICAR-STANDARD-ANTIVIRUS")
set(p4 "-TEST-FILE!$H+H*")
file(MAKE_DIRECTORY ${OUT})
file(WRITE ${OUT}/eicar.com "${p1}${p2}${p3}${p4}")
file(WRITE ${OUT}/eicar-lf.com "${p1}${p2}${p3}${p4}\n")
file(WRITE ${OUT}/eicar-crlf.com "${p1}${p2}${p3}${p4}\r\n")

# Writes OUTPUT, a C++ source holding the PEM certificates of INPUTS (a
# |-separated list) as one string: the built-in roots of the TLS library.
string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(pem "")
foreach(f IN LISTS INPUTS)
  file(READ "${f}" body)
  string(APPEND pem "${body}\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from Debian's ca-certificates; do not edit.\n"
  "extern const char nimbrel_builtin_roots_pem[];\n"
  "const char nimbrel_builtin_roots_pem[] = R\"PEM(${pem})PEM\";\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

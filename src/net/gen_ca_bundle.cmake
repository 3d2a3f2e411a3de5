# Turns a PEM bundle into a C++ array of string literals, one per
# certificate (each literal stays below the length every compiler accepts).
#   cmake -DIN=bundle.pem -DOUT=ca_bundle.inc -P gen_ca_bundle.cmake
file(READ "${IN}" pem)
string(REPLACE "\r" "" pem "${pem}")
string(REPLACE "\\" "\\\\" pem "${pem}")
string(REPLACE "\"" "\\\"" pem "${pem}")
string(REPLACE "\n" "\\n\"\n\"" pem "${pem}")
string(REPLACE "-----END CERTIFICATE-----\\n\"\n\"" "-----END CERTIFICATE-----\\n\",\n\"" pem "${pem}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n\"${pem}\"\n")
file(RENAME "${OUT}.tmp" "${OUT}")

# Writes a C++ source defining `config::embedded::<NAME>` as the bytes of INPUT.
# Usage: cmake -DINPUT=file -DOUTPUT=file.cc -DNAME=kSymbol -P embed.cmake
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${bytes}")
string(REPEAT "'[^']+'," 16 sixteen)  # CMake's expressions have no {n} counts
string(REGEX REPLACE "(${sixteen})" "\\1\n    " body "${body}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\n"
     "namespace config::embedded {\n"
     "extern const char ${NAME}_data[];\n"
     "const char ${NAME}_data[] = {\n    ${body}'\\0'};\n"
     "extern const std::string_view ${NAME};\n"
     "const std::string_view ${NAME}(${NAME}_data, ${size});\n"
     "}  // namespace config::embedded\n")

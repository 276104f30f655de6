# Turns the bytes of IN into a header OUT that defines
# kiv::resource::IDENT as a std::string_view over a static array.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#pragma once\n#include <string_view>\nnamespace kiv::resource {\ninline constexpr char ${IDENT}_data[] = {${body} '\\0'};\ninline constexpr std::string_view ${IDENT}{${IDENT}_data, ${size}};\n}\n")

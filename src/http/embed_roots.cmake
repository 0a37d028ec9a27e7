# Writes OUT, a C++ source holding every PEM certificate block of the files in INPUTS.
set(pem "")
set(count 0)
foreach(f IN LISTS INPUTS)
  file(STRINGS ${f} lines)
  set(inside FALSE)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "-----BEGIN CERTIFICATE-----")
      set(inside TRUE)
      math(EXPR count "${count} + 1")
    endif()
    if(inside)
      string(APPEND pem "${line}\n")
    endif()
    if(line STREQUAL "-----END CERTIFICATE-----")
      set(inside FALSE)
    endif()
  endforeach()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "No certificates found in ${INPUTS}")
endif()
# PEM text is plain ASCII without quotes or backslashes, so each line is a string literal.
string(REPLACE "\n" "\\n\"\n\"" body "${pem}")
file(WRITE ${OUT} "// Generated at build time: the built-in root certificates (${count}).
#include <cstddef>
namespace mvr::detail {
extern const char kBuiltinRootsPem[];
extern const std::size_t kBuiltinRootsPemSize;
extern const int kBuiltinRootsCount;
const char kBuiltinRootsPem[] =
\"${body}\";
const std::size_t kBuiltinRootsPemSize = sizeof(kBuiltinRootsPem) - 1;
const int kBuiltinRootsCount = ${count};
}  // namespace mvr::detail
")

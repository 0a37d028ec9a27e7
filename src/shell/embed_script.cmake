# Writes OUT, a C++ source whose array NAME (namespace mvr::shell) holds the text of the
# script IN as it is, less its last line ending.
file(READ ${IN} text)
string(REGEX REPLACE "\n$" "" text "${text}")
string(FIND "${text}" ")JS\"" end)
if(NOT end EQUAL -1)
  message(FATAL_ERROR "${IN} holds the end of the raw string that embeds it: )JS\"")
endif()
get_filename_component(source ${IN} NAME)
file(WRITE ${OUT} "// Generated at build time from ${source}.
namespace mvr::shell {
extern const char ${NAME}[];
const char ${NAME}[] = R\"JS(${text})JS\";
}  // namespace mvr::shell
")

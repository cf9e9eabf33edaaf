# Checks that liborvel_api.so exports exactly the functions its public header
# declares: those of the header's C part under their C names, those declared
# after its extern "C" block under C++ names whose signature is the declared
# one, and nothing else.
#
#   cmake -DNM=<nm> -DLIBRARY=<liborvel_api.so> -DHEADER=<orvel_api.h> -P check_exports.cmake

foreach(var NM LIBRARY HEADER)
  if(NOT ${var})
    message(FATAL_ERROR "check_exports: ${var} is not set")
  endif()
endforeach()

# ---- expected: from the header ----------------------------------------------

file(READ "${HEADER}" header)
set(c_end_marker "} /* extern \"C\" */")
string(FIND "${header}" "${c_end_marker}" c_end)
if(c_end EQUAL -1)
  message(FATAL_ERROR "check_exports: ${HEADER} has no '${c_end_marker}' line ending its C part")
endif()
string(SUBSTRING "${header}" 0 ${c_end} c_part)
string(SUBSTRING "${header}" ${c_end} -1 cxx_part)

set(declaration_regex "ORVEL_API[ \t\r\n]+ihwapi_err_code_t[ \t\r\n]+(orvelapi_[A-Za-z0-9_]+)[ \t\r\n]*\\(([^)]*)\\)")

# The names declared in `text`, into `out`.
function(declared_names text out)
  string(REGEX MATCHALL "${declaration_regex}" declarations "${text}")
  set(names)
  foreach(d IN LISTS declarations)
    string(REGEX REPLACE "${declaration_regex}" "\\1" name "${d}")
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The signatures declared in `text` as the demangler spells them, e.g.
# "orvelapi_change_sn(void*, char*, unsigned int)", into `out`.
function(declared_signatures text out)
  string(REGEX MATCHALL "${declaration_regex}" declarations "${text}")
  set(signatures)
  foreach(d IN LISTS declarations)
    string(REGEX REPLACE "${declaration_regex}" "\\1" name "${d}")
    string(REGEX REPLACE "${declaration_regex}" "\\2" parameters "${d}")
    string(REPLACE ";" "" parameters "${parameters}")
    string(REPLACE "," ";" parameters "${parameters}")
    set(types)
    foreach(p IN LISTS parameters)
      string(REGEX REPLACE "[ \t\r\n]+" " " p "${p}")
      string(STRIP "${p}" p)
      string(REGEX REPLACE " ?[A-Za-z_][A-Za-z0-9_]*$" "" p "${p}")  # the parameter's name
      string(REGEX REPLACE " +\\*" "*" p "${p}")
      string(REGEX REPLACE "^uint8_t" "unsigned char" p "${p}")
      string(REGEX REPLACE "^uint16_t" "unsigned short" p "${p}")
      string(REGEX REPLACE "^uint32_t" "unsigned int" p "${p}")
      string(REGEX REPLACE "^uint64_t" "unsigned long" p "${p}")
      string(REGEX REPLACE "^int8_t" "signed char" p "${p}")
      string(REGEX REPLACE "^int64_t" "long" p "${p}")
      list(APPEND types "${p}")
    endforeach()
    list(JOIN types ", " types)
    list(APPEND signatures "${name}(${types})")
  endforeach()
  set(${out} "${signatures}" PARENT_SCOPE)
endfunction()

declared_names("${c_part}" expected_c)
declared_signatures("${cxx_part}" expected_cxx)
list(LENGTH expected_c c_count)
list(LENGTH expected_cxx cxx_count)
if(c_count EQUAL 0 OR cxx_count EQUAL 0)
  message(FATAL_ERROR "check_exports: found ${c_count} C and ${cxx_count} C++ declarations in ${HEADER}")
endif()

# ---- actual: the library's defined dynamic symbols ----------------------------

# -p keeps the symbol table's order, so the plain and the demangled listings
# pair up line by line.
foreach(form raw demangled)
  set(flags -D --defined-only -p)
  if(form STREQUAL "demangled")
    list(APPEND flags -C)
  endif()
  execute_process(COMMAND "${NM}" ${flags} "${LIBRARY}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "check_exports: ${NM} failed on ${LIBRARY}: ${err}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REGEX REPLACE "\n$" "" listing "${listing}")
  string(REPLACE "\n" ";" ${form}_lines "${listing}")
endforeach()

set(actual_c)
set(actual_cxx)
foreach(raw_line demangled_line IN ZIP_LISTS raw_lines demangled_lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" raw_name "${raw_line}")
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" demangled_name "${demangled_line}")
  if(raw_name STREQUAL demangled_name)
    list(APPEND actual_c "${raw_name}")
  else()
    list(APPEND actual_cxx "${demangled_name}")
  endif()
endforeach()

# ---- comparison -----------------------------------------------------------------

set(problems "")
foreach(kind c cxx)
  set(missing ${expected_${kind}})
  list(REMOVE_ITEM missing ${actual_${kind}})
  set(extra ${actual_${kind}})
  list(REMOVE_ITEM extra ${expected_${kind}})
  foreach(s IN LISTS missing)
    string(APPEND problems "\n  declared, not exported (${kind}): ${s}")
  endforeach()
  foreach(s IN LISTS extra)
    string(APPEND problems "\n  exported, not declared (${kind}): ${s}")
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "check_exports: ${LIBRARY} does not export what ${HEADER} declares:${problems}")
endif()
message(STATUS "${LIBRARY}: exactly the ${c_count} C and ${cxx_count} C++ functions of the header")

# cmake -DMODE=exports -DLIB=<shared library> -DEXPECT="a;b" -P check_symbols.cmake
#   the dynamic symbols the library defines are exactly EXPECT.
# cmake -DMODE=no_seams -DLIBS="<libraries and programs>" -P check_symbols.cmake
#   nothing the product is made of holds a test seam: no symbol it defines
#   (its whole symbol table, not only what it exports) names a seam, a hook,
#   a test's C name, a forced path, a composite change's step or the
#   constant-time test's annotation, and no writable object is named after
#   the random source or a portable or narrow path (a switch under them).
#   In the product a seam is no code at all, not an empty function that an
#   optimiser happens to inline: scripts/test.sh runs this on an -O0 build.
# cmake -DMODE=no_guards -DLIBS="<libraries>" -P check_symbols.cmake
#   no product library takes a lazy static's guard: a child forked while a
#   parent thread held one would wait on it for ever.
if(MODE STREQUAL "exports")
  execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm -D failed on ${LIB}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  set(found "")
  foreach(l ${lines})
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" sym "${l}")
    string(REGEX REPLACE "@.*" "" sym "${sym}")
    if(NOT sym STREQUAL "")
      list(APPEND found ${sym})
    endif()
  endforeach()
  list(SORT found)
  list(SORT EXPECT)
  if(NOT found STREQUAL EXPECT)
    message(FATAL_ERROR "exported: ${found}\nexpected: ${EXPECT}")
  endif()
elseif(MODE STREQUAL "no_seams")
  foreach(lib ${LIBS})
    execute_process(COMMAND nm -C --defined-only ${lib} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "nm failed on ${lib}")
    endif()
    string(REGEX MATCHALL "[^\n]*(_for_testing|::testing::|seams::|_hook|ZEBTEST_|force_portable|force_general|swhsm::step\\(|ct::declassify)[^\n]*"
           hits "${out}")
    # Objects in writable sections, by their demangled names.
    execute_process(COMMAND objdump -t -C ${lib} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "objdump failed on ${lib}")
    endif()
    string(REGEX MATCHALL "[^\n]* \\.(data|bss|tdata|tbss)[ \t][^\n]*([Rr]andom|[Pp]ortable|[Nn]arrow)[^\n]*"
           writable "${out}")
    list(APPEND hits ${writable})
    if(hits)
      list(JOIN hits "\n" hits)
      message(FATAL_ERROR "${lib} holds test seams:\n${hits}")
    endif()
  endforeach()
elseif(MODE STREQUAL "no_guards")
  foreach(lib ${LIBS})
    execute_process(COMMAND nm -A --undefined-only ${lib} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "nm failed on ${lib}")
    endif()
    string(REGEX MATCHALL "[^\n]*__cxa_guard_acquire[^\n]*" hits "${out}")
    if(hits)
      message(FATAL_ERROR "${lib} initialises a function's static at its first use:\n${hits}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "MODE must be exports, no_seams or no_guards")
endif()

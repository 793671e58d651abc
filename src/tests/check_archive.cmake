# Checks what libbrelk.a is: `add` and the panic report it raises, nothing more.
# - It needs nothing from the C++ runtime: no libstdc++ or unwinder symbols among its undefined
#   ones, and it runs no code of its own at load: no static constructors or destructors.
# - It defines `add` and the panic machinery (runtime::panic, runtime::detail) and no other global
#   symbol, and nothing of the server's signal set-up: no fault report, no SIGPIPE handler, and no
#   call that installs a signal handler.
execute_process(COMMAND ${NM} -u ${ARCHIVE} OUTPUT_VARIABLE undefined COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]*(_ZNSt|_ZSt|_ZNKSt|__cxa_|__gxx_|_Unwind_)[^\n]*" from_cxx "${undefined}")
if(from_cxx)
  message(FATAL_ERROR "libbrelk.a needs the C++ runtime:\n${from_cxx}")
endif()
execute_process(COMMAND ${OBJDUMP} -h ${ARCHIVE} OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
if(sections MATCHES "\\.(init_array|fini_array|ctors|dtors)")
  message(FATAL_ERROR "libbrelk.a has static constructors or destructors")
endif()

execute_process(COMMAND ${NM} --defined-only ${ARCHIVE} OUTPUT_VARIABLE defined COMMAND_ERROR_IS_FATAL ANY)
if(NOT defined MATCHES "\n[0-9a-f]+ T add\n")
  message(FATAL_ERROR "libbrelk.a does not define add:\n${defined}")
endif()
if(NOT defined MATCHES "\n[0-9a-f]+ T _ZN7runtime5panicE")
  message(FATAL_ERROR "libbrelk.a does not define runtime::panic:\n${defined}")
endif()
# Weak definitions (inline functions an unoptimised build leaves out of line) are not counted.
string(REGEX MATCHALL "[0-9a-f]+ [TDBRGS] [^\n]+" strong "${defined}")
set(others "")
foreach(line IN LISTS strong)
  string(REGEX REPLACE "^[0-9a-f]+ [A-Z] " "" name "${line}")
  if(NOT name STREQUAL "add" AND NOT name MATCHES "^_ZN7runtime(5panic|6detail)")
    string(APPEND others "  ${name}\n")
  endif()
endforeach()
if(others)
  message(FATAL_ERROR "libbrelk.a defines more than add and the panic report:\n${others}")
endif()
string(REGEX MATCHALL "[^\n]*(fault|sigpipe|alternate_stack)[^\n]*" from_server "${defined}")
if(from_server)
  message(FATAL_ERROR "libbrelk.a carries the server's signal set-up:\n${from_server}")
endif()
string(REGEX MATCHALL " U (sigaction|sigaltstack|signal|sigemptyset)\n" installs "${undefined}\n")
if(installs)
  message(FATAL_ERROR "libbrelk.a installs signal handlers:\n${installs}")
endif()

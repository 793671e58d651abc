# Checks that libbrelk.a needs nothing from the C++ runtime and runs no code of its own at load:
# no libstdc++ or unwinder symbols among its undefined ones, no static constructors or destructors.
execute_process(COMMAND ${NM} -u ${ARCHIVE} OUTPUT_VARIABLE undefined COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]*(_ZNSt|_ZSt|_ZNKSt|__cxa_|__gxx_|_Unwind_)[^\n]*" from_cxx "${undefined}")
if(from_cxx)
  message(FATAL_ERROR "libbrelk.a needs the C++ runtime:\n${from_cxx}")
endif()
execute_process(COMMAND ${OBJDUMP} -h ${ARCHIVE} OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
if(sections MATCHES "\\.(init_array|fini_array|ctors|dtors)")
  message(FATAL_ERROR "libbrelk.a has static constructors or destructors")
endif()

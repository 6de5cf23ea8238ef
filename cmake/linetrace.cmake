# linetrace_instrument(TARGET): builds TARGET with the compiler's
# thread-sanitizer instrumentation and links linetrace's runtime in place of
# the sanitizer's, so that at exit it reports each cache line its threads
# shared (docs/linetrace.md).  The instrumentation
# is a compile option only: the sanitizer's own runtime is never linked.
function(linetrace_instrument target)
  if(NOT TARGET linetrace_runtime)
    message(FATAL_ERROR "linetrace_instrument(${target}): linetrace is not "
      "built here (see the configure output)")
  endif()
  # elfutils 0.188 finds a line by the address ranges of .debug_aranges,
  # which clang leaves out unless asked.
  target_compile_options(${target} PRIVATE -fsanitize=thread -g
    $<$<CXX_COMPILER_ID:Clang>:-gdwarf-aranges>)
  target_link_libraries(${target} PRIVATE linetrace_runtime)
endfunction()

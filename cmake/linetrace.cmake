# linetrace_instrument(TARGET): builds TARGET with the compiler's
# thread-sanitizer instrumentation and links linetrace's runtime in place of
# the sanitizer's, so that at exit it reports each cache line its threads
# shared (docs/linetrace.md).  The runtime is the shared library a process
# loads once, as build/linetrace-c++ links it for a dynamic program.
function(linetrace_instrument target)
  if(NOT TARGET linetrace_runtime)
    message(FATAL_ERROR "linetrace_instrument(${target}): linetrace is not "
      "built here (see the configure output)")
  endif()
  # elfutils 0.188 finds a line by the address ranges of .debug_aranges,
  # which clang leaves out unless asked.
  target_compile_options(${target} PRIVATE -fsanitize=thread -g
    $<$<OR:$<COMPILE_LANG_AND_ID:CXX,Clang>,$<COMPILE_LANG_AND_ID:C,Clang>>:-gdwarf-aranges>)
  # g++ instruments at link time under -flto (INTERPROCEDURAL_OPTIMIZATION),
  # and only with -fsanitize=thread there; its -ltsan is linetrace's
  # runtime (linetrace_runtime).  clang instruments at compile time, and
  # its own runtime is never linked, the option being left off its links.
  target_link_options(${target} PRIVATE
    $<$<OR:$<LINK_LANG_AND_ID:CXX,GNU>,$<LINK_LANG_AND_ID:C,GNU>>:-fsanitize=thread>)
  target_link_libraries(${target} PRIVATE linetrace_runtime)
endfunction()

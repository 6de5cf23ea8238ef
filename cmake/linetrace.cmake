# linetrace_instrument(TARGET): builds TARGET with the compiler's
# thread-sanitizer instrumentation and links linetrace's runtime in place of
# the sanitizer's, so that at exit it reports each cache line its threads
# shared (docs/linetrace.md).  The runtime is the shared library a process
# loads once, as linetrace-c++ links it for a dynamic program.
#
# One file for this build and for an installed linetrace, whose package
# (linetrace-config.cmake) reads it beside its imported targets: here
# linetrace::runtime and linetrace::shared are aliases of this build's.

# Debian's g++ links with --as-needed, which would leave the runtime out of
# a program none of whose code was instrumented, which it tells so.  Set
# where linetrace::runtime is seen, which links with it.
set(CMAKE_LINK_LIBRARY_USING_LINETRACE_NEEDED
  "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_LINETRACE_NEEDED_SUPPORTED TRUE)

function(linetrace_instrument target)
  if(NOT TARGET linetrace::runtime)
    message(FATAL_ERROR "linetrace_instrument(${target}): linetrace is not "
      "built here (see the configure output)")
  endif()
  # elfutils 0.188 finds a line by the address ranges of .debug_aranges,
  # which clang leaves out unless asked.
  target_compile_options(${target} PRIVATE -fsanitize=thread -g
    $<$<OR:$<COMPILE_LANG_AND_ID:CXX,Clang>,$<COMPILE_LANG_AND_ID:C,Clang>>:-gdwarf-aranges>)
  # g++ instruments at link time under -flto (INTERPROCEDURAL_OPTIMIZATION),
  # and only with -fsanitize=thread there; its -ltsan is linetrace's
  # runtime (linetrace::runtime).  clang instruments at compile time, and
  # its own runtime is never linked, the option being left off its links.
  target_link_options(${target} PRIVATE
    $<$<OR:$<LINK_LANG_AND_ID:CXX,GNU>,$<LINK_LANG_AND_ID:C,GNU>>:-fsanitize=thread>)
  target_link_libraries(${target} PRIVATE linetrace::runtime)
  # The runtime's soname is a plain one: CMake's build rpath finds it for
  # the program in its build folder, and this, once the program is
  # installed.
  set_property(TARGET ${target} APPEND PROPERTY INSTALL_RPATH
    "$<TARGET_FILE_DIR:linetrace::shared>")
endfunction()

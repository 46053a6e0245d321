# What this host provides of the facilities the program uses: one HAVE_<NAME>
# variable per facility, which compat/config.h.in turns into the configuration
# header, and TOVRIN_COMPAT_LIBRARIES, the host libraries those facilities need.
# Included by the program's build and by the fuzzers' build, so both see the
# same host.
include(CheckCXXSymbolExists)

# The checks report in one line at the end, not in one "not found" line each.
set(CMAKE_REQUIRED_QUIET ON)
# The login-class and pid-file routines live in the host's utility library.
set(CMAKE_REQUIRED_LIBRARIES util)
check_cxx_symbol_exists(setusercontext "sys/types.h;login_cap.h" HAVE_SETUSERCONTEXT)
check_cxx_symbol_exists(pidfile_open "sys/param.h;libutil.h" HAVE_PIDFILE)
unset(CMAKE_REQUIRED_LIBRARIES)
check_cxx_symbol_exists(kqueuex "sys/types.h;sys/event.h" HAVE_KQUEUEX)
check_cxx_symbol_exists(setproctitle "stdlib.h;unistd.h" HAVE_SETPROCTITLE)
check_cxx_symbol_exists(MADV_PROTECT "sys/mman.h" HAVE_MADV_PROTECT)
check_cxx_symbol_exists(procctl "sys/types.h;sys/procctl.h" HAVE_PROCCTL)
unset(CMAKE_REQUIRED_QUIET)

set(TOVRIN_COMPAT_LIBRARIES)
if(HAVE_SETUSERCONTEXT OR HAVE_PIDFILE)
  list(APPEND TOVRIN_COMPAT_LIBRARIES util)
endif()

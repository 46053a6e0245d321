# Run by ctest after the tests: every skipped test with its reason, as the
# test programs noted them (tests/support/skip_log.cpp), then the notes go.
# Usage: cmake -DSKIP_DIR=DIR [-DCLEAR_ONLY=ON] -P print_skips.cmake
if(NOT CLEAR_ONLY)
  file(GLOB notes "${SKIP_DIR}/*.txt")
  set(lines)
  foreach(note ${notes})
    file(STRINGS "${note}" note_lines)
    list(APPEND lines ${note_lines})
  endforeach()
  if(lines)
    list(SORT lines)
    list(LENGTH lines count)
    string(REPLACE ";" "\n\t" text "${lines}")
    message(NOTICE "\nWhy ${count} tests were skipped:\n\t${text}")
  endif()
endif()
file(REMOVE_RECURSE "${SKIP_DIR}")

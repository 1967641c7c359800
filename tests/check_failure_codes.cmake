# A failure message of the library goes out through fail_out, fail_err or
# fail_line, which record its code for EcatLastError(); the plain print
# functions are for warnings and progress lines. This finds a failure message
# printed the plain way, by the words failure messages use.
file(GLOB_RECURSE sources ${SRC}/*.cpp ${SRC}/*.h)
set(found)
foreach(f IN LISTS sources)
  if(f MATCHES "/common/messages\\.")
    continue()
  endif()
  file(READ ${f} text)
  string(REGEX MATCHALL "(print_out|print_err|put_line)\\([ \t\r\n]*\"[^\"]*([Ee]rror|[Cc]an not|[Cc]an't|[Cc]annot|calloc|not supported)[^\"]*\"" hits "${text}")
  foreach(h IN LISTS hits)
    file(RELATIVE_PATH rel ${SRC} ${f})
    list(APPEND found "${rel}: ${h}")
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " lines)
  message(FATAL_ERROR "failure messages printed without a code (use fail_out, fail_err or fail_line):\n  ${lines}")
endif()
message(STATUS "every failure message records its code")

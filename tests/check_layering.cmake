# Builds each probe target of PROBES (target=header pairs) in BUILD_DIR and
# fails unless every build fails because the compiler could not find the
# header the probe includes. Also fails where a source in SOURCE_DIR/src
# climbs out of its own directory with "../", which would get around the
# per-subsystem include folders.
foreach(probe IN LISTS PROBES)
  string(REPLACE "=" ";" parts "${probe}")
  list(GET parts 0 target)
  list(GET parts 1 header)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${target} built: its subsystem can include ${header}")
  endif()
  string(FIND "${out}" "${header}" named)
  if(named EQUAL -1 OR NOT out MATCHES "No such file or directory|file not found")
    message(FATAL_ERROR "${target} failed for another reason than ${header} not being found:\n${out}")
  endif()
endforeach()

file(GLOB_RECURSE sources ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
foreach(source IN LISTS sources)
  file(STRINGS ${source} climbing REGEX "^[ \t]*#[ \t]*include[ \t]*\"\\.\\./")
  if(climbing)
    message(FATAL_ERROR "${source}: ${climbing}")
  endif()
endforeach()

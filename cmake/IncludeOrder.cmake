# Fails when an #include points against the one-way order of the source folders: a folder may
# include its own headers and those of folders to its left, never one to its right. The tests
# of a folder keep to the same rule; the shared test helpers stand at the platform's place.
#
#   cmake -DSOURCE_DIR=<checkout> -P cmake/IncludeOrder.cmake

set(order platform agent cloud workspace publisher remote app)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(violations 0)
foreach(root src tests)
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${root}/*.h ${SOURCE_DIR}/${root}/*.cpp)
  foreach(file ${files})
    string(REGEX MATCH "^${root}/([^/]+)/" _ ${file})
    set(folder ${CMAKE_MATCH_1})
    if(root STREQUAL "tests" AND folder STREQUAL "support")
      set(folder platform)
    endif()
    list(FIND order "${folder}" rank)
    if(rank LESS 0)
      continue() # fakes and other helpers outside the order
    endif()
    file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      if(NOT line MATCHES "#[ \t]*include[ \t]*\"([^/\"]+)/")
        continue()
      endif()
      list(FIND order "${CMAKE_MATCH_1}" target)
      if(target GREATER rank)
        message(SEND_ERROR "${file}: ${folder} may not include ${CMAKE_MATCH_1}: ${line}")
        math(EXPR violations "${violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations EQUAL 0)
  message(STATUS "include order: platform <- agent <- cloud <- workspace <- publisher <- remote <- app holds")
endif()

# Precompiled headers for the tests: GoogleTest and GoogleMock (cmake/pch/test.h) are compiled once,
# by the target velmora_pch_test, and every target that compiles against GoogleTest reuses that
# compile; velmora_precompile_tests() finds those targets, so new ones need no line of their own.
#
# Only this lean header pays: a larger one (the standard library, nlohmann-json, Beast, GTK) took
# as long to load in every file as it saved in parsing. On by default in the sanitized build only:
# under -O2, g++ 12 loses the system-header status of code from a precompiled header and reports
# libstdc++'s own std::string copies as -Warray-bounds errors (-Og runs no value-range pass).
# A file must include what it uses either way: -DVELMORA_PCH=OFF builds without them.
option(VELMORA_PCH "Precompile GoogleTest and GoogleMock for the tests" ${VELMORA_SANITIZE})

if(VELMORA_PCH)
  # A precompiled header is only usable where the same macros are defined. Every file is compiled
  # as part of a threaded program (-pthread, as GTK's flags have it anyway), so that _REENTRANT is
  # the same everywhere. Should a target's flags still make it unusable, the compile falls back to
  # the plain headers: it costs time, not the build.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread> $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=invalid-pch>)

  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/velmora_pch/test.cc
       CONTENT "// Compiles the tests' precompiled headers.\n")
  add_library(velmora_pch_test OBJECT ${CMAKE_BINARY_DIR}/velmora_pch/test.cc)
  target_link_libraries(velmora_pch_test PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(velmora_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/test.h)
endif()

# True in `out` when `target` compiles against GoogleTest, directly or through the usage
# requirements of its libraries.
function(velmora_uses_gtest target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current MATCHES "^GTest::")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(current STREQUAL target)
      get_target_property(links ${current} LINK_LIBRARIES)
    else()
      get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(link IN LISTS links)
      if(link MATCHES "^\\$<LINK_LIBRARY:[^,]*,([^>]*)>$")
        list(APPEND queue ${CMAKE_MATCH_1})
      elseif(NOT link MATCHES "^\\$<")  # $<LINK_ONLY:…> passes on no headers
        list(APPEND queue ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Makes every C++ target below `dir` that compiles against GoogleTest reuse the tests' precompiled
# headers, unless it has precompiled headers of its own.
function(velmora_precompile_tests dir)
  if(NOT VELMORA_PCH)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(reuse ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       AND NOT reuse AND NOT own)
      velmora_uses_gtest(${target} gtest)
      if(gtest)
        set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM velmora_pch_test)
      endif()
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    velmora_precompile_tests(${child})
  endforeach()
endfunction()

# Shared build rules of the project.

# The pieces of the plug-in are static libraries linked into one shared object;
# nothing of theirs may show outside it.
function(kesto_plugin_component target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
endfunction()

# kesto_test(NAME LABELS l1 [l2...] SOURCES s1 [s2...] LIBS lib1 [...] [TIMEOUT s])
# Suites that touch a KESTO database share the servers and the SQLite file of
# the test command, so they run one at a time.
function(kesto_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KESTO_BUILD_DIR=${CMAKE_BINARY_DIR};KESTO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  foreach(l IN LISTS T_LABELS)
    if(l MATCHES "^(sqlite|pg|mariadb|fault|e2e)$")
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK kesto_db)
    endif()
  endforeach()
endfunction()

# Makes the text of FILE available to TARGET as the C++ string constant NAME in
# the header "embedded/NAME.h", so that programs carry their SQL with them.
function(kesto_embed_text target name file)
  file(READ ${file} content)
  set(out ${CMAKE_BINARY_DIR}/embedded/embedded/${name}.h)
  file(CONFIGURE OUTPUT ${out} CONTENT
"// Generated from ${file}\n#pragma once\ninline constexpr const char ${name}[] = R\"KESTOSQL(@content@)KESTOSQL\";\n" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/embedded)
endfunction()

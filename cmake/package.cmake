# oru_package(DEPS <packages or targets>... [LIBS <external targets>...] [TEST_DEPS ...])
#
# Declares the package of the current folder: a static library of its *.cpp files (the *_test.cpp
# files excluded) and, when there are tests, one GoogleTest executable registered with CTest.
# Packages are named by their path under src/ ("foundation/standard" -> target
# oru_foundation_standard); includes are rooted at src/ ("foundation/standard/ids.h").
set(ORU_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

function(oru_target_name out path)
  string(REPLACE "/" "_" name "${path}")
  set(${out} "oru_${name}" PARENT_SCOPE)
endfunction()

function(oru_resolve_deps out)
  set(result)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "::" OR TARGET ${dep} OR dep MATCHES "^-")
      list(APPEND result ${dep})
    else()
      oru_target_name(t ${dep})
      list(APPEND result ${t})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(oru_package)
  cmake_parse_arguments(P "" "" "DEPS;LIBS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  oru_target_name(target ${rel})

  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources)
  set(tests)
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()

  oru_resolve_deps(deps ${P_DEPS})
  set_property(GLOBAL APPEND PROPERTY ORU_PACKAGES ${target})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE ${ORU_WARNINGS})
    target_link_libraries(${target} PUBLIC ${deps} ${P_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${deps} ${P_LIBS})
  endif()

  if(tests)
    oru_resolve_deps(test_deps ${P_TEST_DEPS})
    add_executable(${target}_test ${tests})
    target_compile_options(${target}_test PRIVATE ${ORU_WARNINGS})
    target_link_libraries(${target}_test PRIVATE ${target} ${test_deps} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "ORU_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                         DISCOVERY_TIMEOUT 30)
  endif()
endfunction()

# oru_executable(NAME <name> DEPS ...): a program built from the current folder's *.cpp files.
function(oru_executable)
  cmake_parse_arguments(P "" "NAME" "DEPS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  oru_resolve_deps(deps ${P_DEPS})
  add_executable(${P_NAME} ${sources})
  target_include_directories(${P_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${P_NAME} PRIVATE ${ORU_WARNINGS})
  target_link_libraries(${P_NAME} PRIVATE ${deps} ${P_LIBS})
endfunction()

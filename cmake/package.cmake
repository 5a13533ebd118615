# oru_package(DEPS <packages or targets>... [LIBS <external targets>...] [TEST_DEPS ...])
#
# Declares the package of the current folder: a static library of its *.cpp files (the *_test.cpp
# files excluded) and, when there are tests, one GoogleTest executable registered with CTest.
# Packages are named by their path under src/ ("foundation/standard" -> target
# oru_foundation_standard); includes are written from src/ ("foundation/standard/ids.h").
#
# Layers, lowest first; a package uses only packages it declares, of its own layer or below:
#   base; foundation; store, platform, model; workspace; modeladmin; agent; tools; ports;
#   front ends (ui, wire, web, bots); app; cmd.  (testkit: test helpers, named only in TEST_DEPS)
# Headers that only the package itself and its tests include go in its internal/ sub-folder.
# scripts/check-deps (run by `make test`) holds the same table and checks includes and DEPS.
#
# The compiler holds part of this too: each package gets an include root of its own, a folder of
# links to its headers, so that it sees only itself and what it declares (and what their public
# headers need). A dependency that no header of the package includes is PRIVATE.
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

# Links the headers of the current folder into <root>/public/<rel>/ and those of its internal/
# folder into <root>/private/<rel>/internal/; sets <out_headers> to the non-internal headers.
function(oru_link_headers root rel out_headers)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  file(GLOB internal CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.h)
  file(REMOVE_RECURSE ${root})  # links of removed headers must not linger
  file(MAKE_DIRECTORY ${root}/public/${rel} ${root}/private/${rel})
  foreach(h IN LISTS headers)
    get_filename_component(name ${h} NAME)
    file(CREATE_LINK ${h} ${root}/public/${rel}/${name} SYMBOLIC)
  endforeach()
  foreach(h IN LISTS internal)
    get_filename_component(name ${h} NAME)
    file(MAKE_DIRECTORY ${root}/private/${rel}/internal)
    file(CREATE_LINK ${h} ${root}/private/${rel}/internal/${name} SYMBOLIC)
  endforeach()
  set(${out_headers} ${headers} PARENT_SCOPE)
endfunction()

# Splits the package paths in ARGN into those the given headers include (out_public) and the
# rest (out_private). An edit of these headers configures again, so that a new include there
# makes its package public at once.
function(oru_split_deps out_public out_private headers)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${headers})
  set(included)
  foreach(h IN LISTS headers)
    file(STRINGS ${h} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      if(line MATCHES "\"([^\"]+)/[^/\"]+\"")
        list(APPEND included ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  set(pub)
  set(priv)
  foreach(dep IN LISTS ARGN)
    if(dep IN_LIST included OR dep MATCHES "::" OR dep MATCHES "^-")
      list(APPEND pub ${dep})
    else()
      list(APPEND priv ${dep})
    endif()
  endforeach()
  set(${out_public} ${pub} PARENT_SCOPE)
  set(${out_private} ${priv} PARENT_SCOPE)
endfunction()

function(oru_package)
  cmake_parse_arguments(P "" "TEST_LOCK" "DEPS;LIBS;TEST_DEPS" ${ARGN})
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

  set(inc ${PROJECT_BINARY_DIR}/include/${target})
  oru_link_headers(${inc} ${rel} headers)
  oru_split_deps(public_deps private_deps "${headers}" ${P_DEPS})
  oru_resolve_deps(deps ${P_DEPS})
  oru_resolve_deps(public_deps ${public_deps})
  oru_resolve_deps(private_deps ${private_deps})
  set_property(GLOBAL APPEND PROPERTY ORU_PACKAGES ${target})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${inc}/public PRIVATE ${inc}/private)
    target_compile_options(${target} PRIVATE ${ORU_WARNINGS})
    target_link_libraries(${target} PUBLIC ${public_deps} ${P_LIBS} PRIVATE ${private_deps})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${inc}/public)
    target_link_libraries(${target} INTERFACE ${deps} ${P_LIBS})
  endif()

  if(tests)
    oru_resolve_deps(test_deps ${P_TEST_DEPS})
    add_executable(${target}_test ${tests})
    target_compile_options(${target}_test PRIVATE ${ORU_WARNINGS})
    target_include_directories(${target}_test PRIVATE ${inc}/private)
    target_link_libraries(${target}_test PRIVATE ${target} ${deps} ${test_deps} GTest::gmock
                          GTest::gtest_main)
    # TEST_LOCK: tests of packages that share one limited resource (e.g. the process limit of
    # the unprivileged test user) run one at a time, beside everything else.
    set(lock_props)
    if(P_TEST_LOCK)
      set(lock_props RESOURCE_LOCK ${P_TEST_LOCK})
    endif()
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "ORU_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                    ${lock_props}
                         DISCOVERY_TIMEOUT 30)
  endif()
endfunction()

# oru_executable(NAME <name> DEPS ...): a program built from the current folder's *.cpp files.
function(oru_executable)
  cmake_parse_arguments(P "" "NAME" "DEPS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  oru_resolve_deps(deps ${P_DEPS})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(inc ${PROJECT_BINARY_DIR}/include/${P_NAME})
  oru_link_headers(${inc} ${rel} headers)
  add_executable(${P_NAME} ${sources})
  target_include_directories(${P_NAME} PRIVATE ${inc}/public ${inc}/private)
  target_compile_options(${P_NAME} PRIVATE ${ORU_WARNINGS})
  target_link_libraries(${P_NAME} PRIVATE ${deps} ${P_LIBS})
endfunction()

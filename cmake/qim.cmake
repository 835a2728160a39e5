# Shared compile settings and the helpers every package uses.

add_compile_options(-Wall -Wextra)
if(QIM_WERROR)
  add_compile_options(-Werror)
endif()
# Boost 1.74's asio/awaitable.hpp uses std::exchange without <utility> under C++20 and later.
add_compile_options(-include utility)

if(QIM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QIM_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # ThreadSanitizer does not model stand-alone fences (GCC warns -Wtsan on
  # each of Asio's fenced blocks); Asio hands every handler over through its
  # scheduler's mutex, which it does see, so the fences add nothing here.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()

# Several engineers add packages to one tree at once; a list naming a file
# that is not written yet would stop everyone's configure. Outside CI such a
# file is skipped with a warning (its target then fails to build, alone); CI
# keeps the hard error.
if(DEFINED ENV{CI})
  set(QIM_STRICT_SOURCES ON)
else()
  set(QIM_STRICT_SOURCES OFF)
endif()
function(qim_existing_sources out)
  set(kept)
  foreach(src IN LISTS ARGN)
    if(IS_ABSOLUTE ${src})
      set(path ${src})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(EXISTS ${path} OR QIM_STRICT_SOURCES)
      list(APPEND kept ${src})
    else()
      message(WARNING "skipping missing source ${path}")
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# qim_library(<target> SOURCES ... [DEPS ...])
# A static library rooted at the repository, so includes read "internal/pkg/file.h".
function(qim_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  qim_existing_sources(A_SOURCES ${A_SOURCES})
  if(NOT A_SOURCES)
    add_library(${name} INTERFACE)
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# qim_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds] [RESOURCE_LOCK name])
# A GoogleTest program; its cases are discovered when ctest runs, not at build time.
# TIMEOUT replaces the 300 s limit of each case; cases that share a
# RESOURCE_LOCK never run at the same time as each other.
# Test names carry no parameter values or type names (a table's values would
# show as raw object bytes): a parameterised suite names its cases with a name
# generator, or they are numbered.
# Cases labelled "load" run alone, so the threads and sockets they hold do not
# starve the cases that run beside them.
function(qim_test name)
  if(NOT QIM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  qim_existing_sources(A_SOURCES ${A_SOURCES})
  if(NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  set(labels unit)
  if(A_LABELS)
    set(labels ${A_LABELS})
  endif()
  set(serial FALSE)
  if("load" IN_LIST labels)
    set(serial TRUE)
  endif()
  set(timeout 300)
  if(A_TIMEOUT)
    set(timeout ${A_TIMEOUT})
  endif()
  set(lock)
  if(A_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    NO_PRETTY_TYPES
    # LABELS last: the discovered cases' properties are written out as one
    # flat list, so the labels after the first would be read as property
    # names and take every property after them along.
    PROPERTIES TIMEOUT ${timeout} RUN_SERIAL ${serial} ${lock} LABELS "${labels}")
endfunction()

# qim_bench(<target> SOURCES ... [DEPS ...])
function(qim_bench name)
  if(NOT QIM_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  qim_existing_sources(A_SOURCES ${A_SOURCES})
  if(NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# qim_include_parts()
# A package built from several libraries declares each concern's targets in
# its own <concern>.cmake beside its CMakeLists.txt, which calls this to
# include them all, sorted.
macro(qim_include_parts)
  file(GLOB qim_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT qim_parts)
  foreach(qim_part IN LISTS qim_parts)
    include(${qim_part})
  endforeach()
endmacro()

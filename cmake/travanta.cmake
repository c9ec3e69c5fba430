# Shared build settings and helpers.

set(TRV_WARNINGS -Wall -Wextra)
# g++ 12 reports -Wrestrict on memcpy calls that libstdc++ inlines into
# string concatenation at -O2 and above, where no buffers overlap (GCC bug
# 105651); the warning says nothing about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TRV_WARNINGS -Wno-restrict)
endif()
if(TRV_WERROR)
  list(APPEND TRV_WARNINGS -Werror)
endif()

# gold links the large test programs with less than half the work of the
# default linker (their debug information dominates the input).
find_program(TRV_LD_GOLD ld.gold)
if(TRV_LD_GOLD AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_link_options(-fuse-ld=gold)
endif()

# The sanitized test builds keep line tables only: the sanitizers' reports
# name files and lines, and full debug information made each worktree's
# build folders several times larger and their links slower.
if(TRV_SANITIZE OR TRV_TSAN)
  add_compile_options(-g1)
endif()
if(TRV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Programs at a fixed address: a position-independent sanitized program
  # applies millions of relocations at every start (the sanitizer describes
  # each global with pointers), most of the time of a short test.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
if(TRV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# trv_layer(<target> <deps>...): records a library's folder and its direct
# links, so that the test suite can refuse an include that goes outward.
function(trv_layer target)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE ";" " " links "${ARGN}")
  set_property(GLOBAL APPEND PROPERTY TRV_LAYERS "${target}=${folder}=${links}")
endfunction()

# Writes the recorded layers, one library a line: target, folder, links.
function(trv_write_layers path)
  get_property(rows GLOBAL PROPERTY TRV_LAYERS)
  set(text "")
  foreach(row ${rows})
    string(APPEND text "${row}\n")
  endforeach()
  file(WRITE "${path}" "${text}")
endfunction()

# trv_library(<folder> [SUBDIRS <folders>...] [DEPS <libs>...]): one static
# library per folder, from every .cpp directly in it and in the named
# sub-folders (which are part of the library, not libraries of their own:
# the layer check holds their files to the library's links), except the
# *_main.cpp of its programs. Include paths are rooted at the source tree, so
# headers are included as "folder/name.hpp".
function(trv_library name)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  trv_layer(trv_${name} ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  set(globs "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND globs "${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp")
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  if(srcs)
    add_library(trv_${name} STATIC ${srcs})
    target_include_directories(trv_${name} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
    target_compile_options(trv_${name} PRIVATE ${TRV_WARNINGS})
    target_link_libraries(trv_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    # A folder without code yet: an interface library keeps the graph whole.
    add_library(trv_${name} INTERFACE)
    target_include_directories(trv_${name} INTERFACE "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
    target_link_libraries(trv_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# trv_executable(<name> SOURCES ... DEPS ...)
function(trv_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TRV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

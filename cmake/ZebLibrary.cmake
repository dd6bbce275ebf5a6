# The product and its test build. A library is made twice from one set of
# objects: <name> for the product and <name>_seamed for the tests. The few
# sources that read a test seam (SEAMS) are compiled once for each: with
# ZEB_TEST_SEAMS=0 the seam is not there at all, with ZEB_TEST_SEAMS=1 it is,
# and the test build adds the setters (TESTING). A library over one that has
# seams is archived twice too, so that every link takes one chain all the way
# down: the product never holds a seam, and no test links both builds of a
# library (given both archives, a link takes either definition of a symbol,
# silently). The test builds are built only for the tests and benchmarks
# that link them.
#
# zeb_library(<name> SOURCES <files>... [SEAMS <files>...] [TESTING <files>...]
#             [INCLUDE <dirs>...] [PRIVATE_INCLUDE <dirs>...] [TESTING_INCLUDE <dirs>...]
#             [PUBLIC <libraries>...] [PRIVATE <libraries>...])
#   <name>_objects: the sources without seams, compiled once;
#   <name> and <name>_seamed: the static libraries. INCLUDE is the library's
#   own headers, TESTING_INCLUDE those of its test build's setters. A library
#   named in PUBLIC or PRIVATE that has a test build (defined before) is
#   linked as <lib> by <name>, as <lib>_seamed by <name>_seamed.
function(zeb_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" ""
                        "SOURCES;SEAMS;TESTING;INCLUDE;PRIVATE_INCLUDE;TESTING_INCLUDE;PUBLIC;PRIVATE")
  add_library(${name}_objects OBJECT ${arg_SOURCES})
  target_include_directories(${name}_objects PUBLIC ${arg_INCLUDE})
  add_library(${name} STATIC ${arg_SEAMS})
  add_library(${name}_seamed STATIC EXCLUDE_FROM_ALL ${arg_SEAMS} ${arg_TESTING})
  # Linked directly, the object library's objects go into each archive; its
  # users see it as an interface (its headers) only.
  target_link_libraries(${name} PUBLIC ${name}_objects)
  target_link_libraries(${name}_seamed PUBLIC ${name}_objects)
  target_compile_definitions(${name} PRIVATE ZEB_TEST_SEAMS=0)
  target_compile_definitions(${name}_seamed PRIVATE ZEB_TEST_SEAMS=1)
  target_include_directories(${name}_seamed PUBLIC ${arg_TESTING_INCLUDE})
  foreach(target ${name}_objects ${name} ${name}_seamed)
    target_include_directories(${target} PRIVATE ${arg_PRIVATE_INCLUDE})
  endforeach()
  foreach(scope PUBLIC PRIVATE)
    foreach(lib ${arg_${scope}})
      if(TARGET ${lib}_seamed)
        # The objects see the library's headers, never its archive.
        target_link_libraries(${name}_objects ${scope} ${lib}_objects)
        target_link_libraries(${name} ${scope} ${lib})
        target_link_libraries(${name}_seamed ${scope} ${lib}_seamed)
      else()
        target_link_libraries(${name}_objects ${scope} ${lib})
        target_link_libraries(${name} ${scope} ${lib})
        target_link_libraries(${name}_seamed ${scope} ${lib})
      endif()
    endforeach()
  endforeach()
endfunction()

# zeb_check_one_build_per_link(): fails the configuration when a program or
# shared library of the tree links both builds of a library (<lib> and
# <lib>_seamed), directly or through the libraries it links.
function(zeb_check_one_build_per_link)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(targets "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    get_property(own DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND dirs ${sub})
    list(APPEND targets ${own})
  endwhile()
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    # Every library the link reaches (generator expressions taken by their
    # library names: a build of either configuration counts).
    get_target_property(todo ${target} LINK_LIBRARIES)
    set(reached "")
    while(todo)
      list(POP_FRONT todo lib)
      string(REGEX REPLACE "^\\$<(LINK_ONLY|TARGET_NAME_IF_EXISTS):(.*)>$" "\\2" lib "${lib}")
      if(NOT TARGET "${lib}" OR lib IN_LIST reached)
        continue()
      endif()
      list(APPEND reached ${lib})
      get_target_property(next ${lib} INTERFACE_LINK_LIBRARIES)
      if(next)
        list(APPEND todo ${next})
      endif()
    endwhile()
    foreach(lib ${reached})
      string(REGEX REPLACE "_seamed$" "" plain "${lib}")
      if(NOT plain STREQUAL lib AND plain IN_LIST reached)
        message(FATAL_ERROR "${target} links both ${plain} and ${lib}: one build of a library per link")
      endif()
    endforeach()
  endforeach()
endfunction()

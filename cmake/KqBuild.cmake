# Build helpers shared by every folder: sanitizer flags, the staged install
# tree and the placement of deliverables in it.

# Sanitizer flags go on targets rather than globally: the reader driver that
# pcscd loads must stay uninstrumented (an ASan-built module cannot be
# dlopen'ed into a process whose main binary is not instrumented).
set(KQ_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)

set(KQ_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)

if(KQ_SANITIZE AND KQ_TSAN)
  message(FATAL_ERROR "KQ_SANITIZE and KQ_TSAN exclude each other")
endif()

function(kq_sanitize target)
  if(KQ_SANITIZE)
    target_compile_options(${target} PRIVATE ${KQ_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${KQ_SANITIZER_FLAGS})
  elseif(KQ_TSAN)
    target_compile_options(${target} PRIVATE ${KQ_TSAN_FLAGS})
    target_link_options(${target} PRIVATE ${KQ_TSAN_FLAGS})
  endif()
endfunction()

# The build lays out the same tree that `cmake --install` produces, so tests
# run the installed layout without root:
#   <stage>/info  <stage>/files/lib  <stage>/files/pcsc  <stage>/files/tools
set(KQ_STAGE_DIR "${CMAKE_BINARY_DIR}/stage" CACHE PATH "Staged install tree inside the build")
set(KQ_STAGE_LIB   "${KQ_STAGE_DIR}/files/lib")
set(KQ_STAGE_PCSC  "${KQ_STAGE_DIR}/files/pcsc")
set(KQ_STAGE_TOOLS "${KQ_STAGE_DIR}/files/tools")
file(MAKE_DIRECTORY "${KQ_STAGE_LIB}" "${KQ_STAGE_PCSC}" "${KQ_STAGE_TOOLS}")

# kq_deliverable(<target> <lib|pcsc|tools>): build the target straight into
# the staged tree and install it to the same place under the install root.
# Deliverables carry their fixed file names (no "lib" prefix games).
function(kq_deliverable target where)
  if(where STREQUAL "lib")
    set(dir "${KQ_STAGE_LIB}")
  elseif(where STREQUAL "pcsc")
    set(dir "${KQ_STAGE_PCSC}")
  elseif(where STREQUAL "tools")
    set(dir "${KQ_STAGE_TOOLS}")
  else()
    message(FATAL_ERROR "kq_deliverable: unknown place ${where}")
  endif()
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${dir}"
    RUNTIME_OUTPUT_DIRECTORY "${dir}"
    # the libraries find one another at run time from their own directory
    BUILD_RPATH ""
    SKIP_BUILD_RPATH ON)
  kq_sanitize(${target})
  install(TARGETS ${target}
    LIBRARY DESTINATION files/${where}
    RUNTIME DESTINATION files/${where})
endfunction()

# kq_stage_file(<source> <lib|pcsc|tools> [RENAME name] [PROGRAMS]): copy a
# plain file (script, configuration) into the staged tree and install it.
function(kq_stage_file src where)
  cmake_parse_arguments(A "PROGRAMS" "RENAME" "" ${ARGN})
  get_filename_component(name "${src}" NAME)
  if(A_RENAME)
    set(name "${A_RENAME}")
  endif()
  configure_file("${src}" "${KQ_STAGE_DIR}/files/${where}/${name}" COPYONLY)
  if(A_PROGRAMS)
    file(CHMOD "${KQ_STAGE_DIR}/files/${where}/${name}"
      PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                  WORLD_READ WORLD_EXECUTE)
    install(PROGRAMS "${src}" DESTINATION files/${where} RENAME "${name}")
  else()
    install(FILES "${src}" DESTINATION files/${where} RENAME "${name}")
  endif()
endfunction()

# kq_exports(<target> <version-script>): link the shared object with the
# version script (only the names it lists are exported) and add a test that
# compares the built object's dynamic symbols with that list.
function(kq_exports target script)
  get_filename_component(script "${script}" ABSOLUTE)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  set_property(TARGET ${target} PROPERTY KQ_VERSION_SCRIPT "${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
  if(KQ_BUILD_TESTS)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME exports.${target}
      COMMAND ${Python3_EXECUTABLE} "${PROJECT_SOURCE_DIR}/cmake/check_exports.py"
              "$<TARGET_FILE:${target}>" "${script}")
    set_tests_properties(exports.${target} PROPERTIES LABELS unit)
  endif()
endfunction()

# kq_check_version_scripts(<object library>): fail the configuration when a
# shared object links the object library without a version script. Its
# objects carry names with default visibility (see keycore/card/CardBasics.h), so
# only a script keeps them unexported. Objects reach only the targets that
# name the object library, so the direct links are the ones to check.
function(kq_check_version_scripts objects)
  set(dirs "${PROJECT_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(SHARED|MODULE)_LIBRARY$")
        continue()
      endif()
      get_target_property(links ${target} LINK_LIBRARIES)
      get_target_property(script ${target} KQ_VERSION_SCRIPT)
      if(links AND "${objects}" IN_LIST links AND NOT script)
        message(FATAL_ERROR
          "${target} links ${objects} without a version script (kq_exports)")
      endif()
    endforeach()
  endwhile()
endfunction()

# kq_exports_from_list(<target> <list.def> [NAMES <entry>=<name>...]): the
# version script is made from the library's export list (each KQ_FUNCTION /
# KQ_VARIABLE entry gives its name), then linked and checked as with
# kq_exports. NAMES adds the entry kinds of a list that give a name some other
# way, each as the macro that makes the name, e.g.
# "KQ_DEVICE_SLOT_EXPORT(n)=__##n".
function(kq_exports_from_list target list)
  cmake_parse_arguments(A "" "" "NAMES" ${ARGN})
  get_filename_component(list "${list}" ABSOLUTE)
  set(template "${PROJECT_SOURCE_DIR}/cmake/version-script.in")
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  set(names)
  foreach(entry IN LISTS A_NAMES)
    # "\;" keeps the name's terminating ";" inside this one argument
    list(APPEND names "-D${entry}\;")
  endforeach()
  add_custom_command(OUTPUT "${script}"
    COMMAND ${CMAKE_C_COMPILER} -E -P -x c -undef
            "-DKQ_FUNCTION(r,n,a)=n;" "-DKQ_VARIABLE(t,n)=n;" ${names}
            "-DKQ_EXPORT_LIST=\"${list}\"" "${template}" -o "${script}"
    DEPENDS "${list}" "${template}"
    COMMENT "Version script of ${target} from its export list"
    VERBATIM)
  add_custom_target(${target}_version_script DEPENDS "${script}")
  add_dependencies(${target} ${target}_version_script)
  kq_exports(${target} "${script}")
endfunction()

# kq_discovered_test_properties(<test-list> [LABELS ...] [RESOURCE_LOCK ...]
#                               [ENVIRONMENT ...])
# Sets list-valued properties on every test that gtest_discover_tests found
# into the variable <test-list> (its TEST_LIST; default <target>_TESTS).
# Discovery flattens lists given in its PROPERTIES ("unit;tsan" would become
# LABELS unit plus a property named tsan), so the properties are set by a
# script that ctest reads after the discovered tests.
function(kq_discovered_test_properties list)
  cmake_parse_arguments(A "" "" "LABELS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
  set(properties "")
  foreach(property LABELS RESOURCE_LOCK ENVIRONMENT)
    if(DEFINED A_${property})
      string(APPEND properties "\n    ${property} \"${A_${property}}\"")
    endif()
  endforeach()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${list}_properties.cmake")
  file(WRITE "${script}"
    "foreach(test IN LISTS ${list})\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES${properties})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

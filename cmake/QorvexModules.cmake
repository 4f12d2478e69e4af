# Turns the C++ units under qorvex/ into extension modules of the matching
# dotted name, and stages the package in ${QORVEX_PACKAGE_DIR} (with the
# stand-in of the outside library qorvex_toolkit beside it).
#
#   qorvex/data/quote_spread.cpp          -> qorvex.data.quote_spread
#   qorvex/trader_core/execution/cycle_engine/*.cpp
#                                         -> qorvex.trader_core.execution.cycle_engine
#
# A folder is a module folder when it holds C++ units and is not a package,
# i.e. neither qorvex/ nor stand_ins/ gives it an __init__.py. Its binding
# unit is the one that holds PYBIND11_MODULE; the others, the module's C++
# core, form an object library (core_<dotted_name>) that the module and the
# native tests both link, so the core can be tested without Python importing
# the module.

function(_qorvex_is_package rel_dir out)
  if(EXISTS "${CMAKE_SOURCE_DIR}/${rel_dir}/__init__.py"
     OR EXISTS "${CMAKE_SOURCE_DIR}/stand_ins/${rel_dir}/__init__.py")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# qorvex_add_module(<dotted.name> <sources...> [CORE <object library>])
function(qorvex_add_module dotted)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CORE" "")
  set(sources ${arg_UNPARSED_ARGUMENTS})
  string(REPLACE "." "_" target "mod_${dotted}")
  string(REPLACE "." "/" rel_path "${dotted}")
  get_filename_component(rel_dir "${rel_path}" DIRECTORY)
  get_filename_component(leaf "${rel_path}" NAME)
  # RUNPATH from the module's folder back to qorvex/, where libqorvex_native.so lives.
  string(REPLACE "/" ";" parts "${rel_dir}")
  list(LENGTH parts depth)
  set(up "")
  if(depth GREATER 1)
    math(EXPR ups "${depth} - 1")
    foreach(_i RANGE 1 ${ups})
      string(APPEND up "/..")
    endforeach()
  endif()
  pybind11_add_module(${target} MODULE ${sources})
  target_link_libraries(${target} PRIVATE qorvex_native)
  # Further libraries of one module: set(QORVEX_MODULE_LIBS_<dotted.name> <targets...>)
  # before the modules are discovered.
  if(DEFINED QORVEX_MODULE_LIBS_${dotted})
    target_link_libraries(${target} PRIVATE ${QORVEX_MODULE_LIBS_${dotted}})
  endif()
  if(arg_CORE)
    target_link_libraries(${target} PRIVATE ${arg_CORE})
  endif()
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/native/include")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${leaf}"
    LIBRARY_OUTPUT_DIRECTORY "${QORVEX_PACKAGE_DIR}/${rel_dir}"
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN${up}")
  set_property(GLOBAL APPEND PROPERTY QORVEX_MODULE_TARGETS ${target})
endfunction()

function(qorvex_discover_modules)
  file(GLOB_RECURSE units CONFIGURE_DEPENDS RELATIVE "${CMAKE_SOURCE_DIR}"
       "${CMAKE_SOURCE_DIR}/qorvex/*.cpp")
  set(folder_modules "")
  foreach(unit IN LISTS units)
    get_filename_component(dir "${unit}" DIRECTORY)
    _qorvex_is_package("${dir}" is_pkg)
    if(is_pkg)
      string(REGEX REPLACE "\\.cpp$" "" dotted "${unit}")
      string(REPLACE "/" "." dotted "${dotted}")
      qorvex_add_module(${dotted} "${CMAKE_SOURCE_DIR}/${unit}")
    else()
      list(APPEND folder_modules "${dir}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES folder_modules)
  foreach(dir IN LISTS folder_modules)
    get_filename_component(parent "${dir}" DIRECTORY)
    _qorvex_is_package("${parent}" parent_is_pkg)
    if(NOT parent_is_pkg)
      message(FATAL_ERROR "Module folder ${dir}: its parent ${parent} is not a package (no __init__.py)")
    endif()
    file(GLOB folder_units CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
    string(REPLACE "/" "." dotted "${dir}")
    set(binding "")
    set(core_units "")
    foreach(u IN LISTS folder_units)
      file(STRINGS "${u}" defines_module REGEX "^PYBIND11_MODULE\\(")
      if(defines_module)
        list(APPEND binding "${u}")
      else()
        list(APPEND core_units "${u}")
      endif()
    endforeach()
    list(LENGTH binding bindings)
    if(NOT bindings EQUAL 1)
      message(FATAL_ERROR "Module folder ${dir}: one unit must hold PYBIND11_MODULE (found ${bindings})")
    endif()
    if(core_units)
      string(REPLACE "." "_" core "core_${dotted}")
      add_library(${core} OBJECT ${core_units})
      target_link_libraries(${core} PUBLIC qorvex_native)
      if(DEFINED QORVEX_MODULE_LIBS_${dotted})
        target_link_libraries(${core} PUBLIC ${QORVEX_MODULE_LIBS_${dotted}})
      endif()
      set_property(GLOBAL APPEND PROPERTY QORVEX_MODULE_CORES ${core})
      qorvex_add_module(${dotted} ${binding} CORE ${core})
    else()
      qorvex_add_module(${dotted} ${binding})
    endif()
  endforeach()
endfunction()

function(qorvex_stage_python_files)
  file(GLOB_RECURSE own CONFIGURE_DEPENDS RELATIVE "${CMAKE_SOURCE_DIR}"
       "${CMAKE_SOURCE_DIR}/qorvex/*.py")
  file(GLOB_RECURSE stand RELATIVE "${CMAKE_SOURCE_DIR}/stand_ins" CONFIGURE_DEPENDS
       "${CMAKE_SOURCE_DIR}/stand_ins/qorvex/*.py")
  # Outside libraries the package imports, staged beside it (never installed).
  file(GLOB_RECURSE outside RELATIVE "${CMAKE_SOURCE_DIR}/stand_ins" CONFIGURE_DEPENDS
       "${CMAKE_SOURCE_DIR}/stand_ins/qorvex_toolkit/*.py")
  set(both "")
  foreach(f IN LISTS stand)
    if(f IN_LIST own)
      list(APPEND both "${f}")
    endif()
  endforeach()
  if(both)
    list(JOIN both "\n  " both_text)
    message(FATAL_ERROR
      "These files are in both qorvex/ and stand_ins/; a file has one owner:\n  ${both_text}")
  endif()
  set(inputs "")
  set(outputs "")
  foreach(f IN LISTS own)
    list(APPEND inputs "${CMAKE_SOURCE_DIR}/${f}")
    list(APPEND outputs "${QORVEX_PACKAGE_DIR}/${f}")
    add_custom_command(OUTPUT "${QORVEX_PACKAGE_DIR}/${f}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CMAKE_SOURCE_DIR}/${f}" "${QORVEX_PACKAGE_DIR}/${f}"
      DEPENDS "${CMAKE_SOURCE_DIR}/${f}" VERBATIM)
  endforeach()
  foreach(f IN LISTS stand outside)
    list(APPEND outputs "${QORVEX_PACKAGE_DIR}/${f}")
    add_custom_command(OUTPUT "${QORVEX_PACKAGE_DIR}/${f}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CMAKE_SOURCE_DIR}/stand_ins/${f}" "${QORVEX_PACKAGE_DIR}/${f}"
      DEPENDS "${CMAKE_SOURCE_DIR}/stand_ins/${f}" VERBATIM)
  endforeach()
  add_custom_target(qorvex_python_files ALL DEPENDS ${outputs})
  # Files staged by an earlier configuration whose source is gone are removed,
  # so the package never carries a module nobody owns any more.
  set(keep "${outputs}")
  file(GLOB_RECURSE staged "${QORVEX_PACKAGE_DIR}/qorvex/*.py" "${QORVEX_PACKAGE_DIR}/qorvex_toolkit/*.py")
  foreach(s IN LISTS staged)
    if(NOT s IN_LIST keep)
      file(REMOVE "${s}")
    endif()
  endforeach()
endfunction()

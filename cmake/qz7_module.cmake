# qz7_add_module(<name> SOURCES <binding.cpp>... [LIBS <target>...] [SUBDIR <dir>])
#
# Builds one Python extension module into the shared module directory and installs
# it beside the others. The only exported symbol is PyInit_<name>.
function(qz7_add_module name)
  cmake_parse_arguments(ARG "" "SUBDIR" "SOURCES;LIBS" ${ARGN})
  pybind11_add_module(${name} MODULE NO_EXTRAS ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qz7_pybridge ${ARG_LIBS})
  set(map "${CMAKE_BINARY_DIR}/exports/${name}.map")
  file(WRITE "${map}" "{ global: PyInit_${name}; local: *; };\n")
  target_link_options(${name} PRIVATE "-Wl,--version-script=${map}" "-Wl,--exclude-libs,ALL")
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${QZ7_MODULE_DIR}/${ARG_SUBDIR}"
    LINK_DEPENDS "${map}")
  if(ARG_SUBDIR)
    install(TARGETS ${name} LIBRARY DESTINATION "${ARG_SUBDIR}")
  else()
    install(TARGETS ${name} LIBRARY DESTINATION .)
  endif()
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt, in name order.
function(qz7_add_subfolders)
  file(GLOB lists RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(dir "${l}" DIRECTORY)
    add_subdirectory("${dir}")
  endforeach()
endfunction()

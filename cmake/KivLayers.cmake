# One CMake target per layer of KiV, each exporting only its own include root, so that a header
# of a layer above (or beside) cannot even be found: model -> engine -> ui -> platform | cli.
#
# Sources include headers by layer ("engine/simulation.h"). Each layer's include root is a
# directory in the build tree holding a link named after the layer to its source directory (or
# to single headers), so a target sees exactly the layers it links.

set(KIV_INCLUDE_ROOTS ${PROJECT_BINARY_DIR}/include)

# kiv_include_root(TARGET NAME [DIRECTORY dir] [HEADERS h...]): gives TARGET the include root
# NAME holding the link NAME/ -> dir, or the directory NAME/ with links to the listed headers.
function(kiv_include_root target name)
  cmake_parse_arguments(ARG "" "DIRECTORY" "HEADERS" ${ARGN})
  set(root ${KIV_INCLUDE_ROOTS}/${target})
  if(ARG_DIRECTORY)
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${ARG_DIRECTORY} ${root}/${name} SYMBOLIC)
  else()
    file(MAKE_DIRECTORY ${root}/${name})
    foreach(header ${ARG_HEADERS})
      get_filename_component(file ${header} NAME)
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${root}/${name}/${file} SYMBOLIC)
    endforeach()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# kiv_warnings(TARGET): the warnings every target of ours is built with; errors with KIV_WERROR.
function(kiv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow)
  if(KIV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

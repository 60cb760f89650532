# The project's warnings, set on its own targets only: libraries built from
# other projects' sources (GoogleTest for mingw) keep their own flags.
option(TESSALY_WARNINGS_AS_ERRORS "Treat the project's warnings as errors" ON)

set(TESSALY_WARNINGS -Wall -Wextra -Wshadow -Wmissing-declarations)
if(TESSALY_WARNINGS_AS_ERRORS)
  list(APPEND TESSALY_WARNINGS -Werror)
endif()

# Sets the warnings on every target that folder `dir` and the folders below
# it define, where they lie in this project's source tree.
function(tessaly_set_warnings dir)
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${dir}" NORMALIZE ours)
  if(NOT ours)
    return()
  endif()
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_compile_options(${target} PRIVATE ${TESSALY_WARNINGS})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    tessaly_set_warnings("${subdir}")
  endforeach()
endfunction()

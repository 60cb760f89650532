# tessaly_windows_resources(TARGET DESCRIPTION [DPI_AWARE]): gives a Windows
# program the icon, a version resource from project(VERSION) and the
# manifest (current common controls, long paths; with DPI_AWARE, drawn at
# each monitor's own scale).
function(tessaly_windows_resources target description)
  cmake_parse_arguments(R "DPI_AWARE" "" "" ${ARGN})
  set(TESSALY_PROGRAM ${target})
  set(TESSALY_DESCRIPTION ${description})
  set(TESSALY_ICON ${PROJECT_SOURCE_DIR}/packaging/tessaly.ico)
  set(TESSALY_DPI_SETTINGS "")
  if(R_DPI_AWARE)
    set(TESSALY_DPI_SETTINGS
      "      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>\n      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, PerMonitor</dpiAwareness>\n")
  endif()
  set(dir ${CMAKE_BINARY_DIR}/generated/resources/${target})
  set(TESSALY_MANIFEST ${dir}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest.in ${TESSALY_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  set_property(SOURCE ${dir}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS
               ${TESSALY_ICON} ${TESSALY_MANIFEST})
endfunction()

# Install rules and packages: on Linux, the programs in lib/tessaly/ with
# libvmdk.so beside them as a link to the system's libvmdk.so.1, links in
# bin/, the desktop entry, the icon, the manual pages and the completion,
# packed as a .deb; on Windows, a zip of the programs, libvmdk.dll, the
# README and the licence.
if(WIN32)
  install(TARGETS tessaly-cli RUNTIME DESTINATION .)
  if(TARGET tessaly)
    install(TARGETS tessaly RUNTIME DESTINATION .)
  endif()
  install(FILES ${TESSALY_STAGED_LIBVMDK} README.md LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tessaly-${PROJECT_VERSION}-windows-x64)
else()
  set(private lib/tessaly)
  install(TARGETS tessaly-cli RUNTIME DESTINATION ${private})
  if(TARGET tessaly)
    install(TARGETS tessaly RUNTIME DESTINATION ${private})
  endif()
  # Links made here and installed as links: the library the programs load
  # from their own folder, and the programs on the PATH.
  set(links ${CMAKE_BINARY_DIR}/install-links)
  file(MAKE_DIRECTORY ${links}/private ${links}/bin)
  file(CREATE_LINK ${TESSALY_LIBVMDK_RUNTIME} ${links}/private/libvmdk.so SYMBOLIC)
  file(CREATE_LINK ../${private}/tessaly-cli ${links}/bin/tessaly-cli SYMBOLIC)
  install(FILES ${links}/private/libvmdk.so DESTINATION ${private})
  install(FILES ${links}/bin/tessaly-cli DESTINATION bin)
  if(TARGET tessaly)
    file(CREATE_LINK ../${private}/tessaly ${links}/bin/tessaly SYMBOLIC)
    install(FILES ${links}/bin/tessaly DESTINATION bin)
    install(FILES packaging/tessaly.desktop DESTINATION share/applications)
    install(FILES packaging/tessaly.svg DESTINATION share/icons/hicolor/scalable/apps)
  endif()

  # Manual pages and the changelog compressed as Debian keeps them.
  set(docs ${CMAKE_BINARY_DIR}/install-docs)
  file(MAKE_DIRECTORY ${docs})
  set(gzipped)
  foreach(source tessaly-cli.1 tessaly.1 changelog)
    add_custom_command(OUTPUT ${docs}/${source}.gz
                       COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/${source} > ${docs}/${source}.gz
                       DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${source} VERBATIM)
    list(APPEND gzipped ${docs}/${source}.gz)
  endforeach()
  add_custom_target(install_docs ALL DEPENDS ${gzipped})
  install(FILES ${docs}/tessaly-cli.1.gz ${docs}/tessaly.1.gz DESTINATION share/man/man1)
  install(FILES ${docs}/changelog.gz packaging/copyright DESTINATION share/doc/tessaly)
  install(FILES packaging/tessaly-cli.bash-completion DESTINATION share/bash-completion/completions
          RENAME tessaly-cli)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # libvmdk is loaded at run time, so the computed dependencies cannot see it.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libvmdk1")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tessaly developers <tessaly@tessaly.invalid>")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tessaly.invalid/")
endif()
set(CPACK_PACKAGE_NAME tessaly)
set(CPACK_PACKAGE_VENDOR "The Tessaly developers")
set(CPACK_PACKAGE_CONTACT "tessaly@tessaly.invalid")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turns VMware VMDK images into raw disk images")
set(CPACK_PACKAGE_DESCRIPTION
    "Tessaly reads a VMDK image, its extent files and its snapshot parents through
libvmdk and writes the virtual disk byte for byte as a raw image, or tells
its size and what it is made of. tessaly is a small window, tessaly-cli the
command-line tool.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
include(CPack)

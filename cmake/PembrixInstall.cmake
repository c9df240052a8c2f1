# What `cmake --install` installs besides the programs, and in which
# component. The components:
#
#   program         pembrix.cgi (counter/) and the manual pages (docs/)
#   Unspecified     pembrix-admin (admin/)
#   development     the libraries for other programs: headers under
#                   include/pembrix/, the archives, pkg-config and CMake files
#   deploy          the web server, spawn-fcgi and Redis configurations under
#                   share/pembrix/, README and CHANGELOG under share/doc/pembrix/
#   source_install  an installation from source only: the settings file
#                   beside the program and the data directory (counter/), the
#                   licence beside the documents
#   debian_package  the Debian package only (cmake/PembrixPackage.cmake)
#
# A plain `cmake --install` installs every component but debian_package.

# The libraries are static: libpembrix-cgi.a and libpembrix-util.a, each
# standing on libpembrix-platform.a. They are C++ inside, so a program that
# links them links the C++ runtime as well; pkg-config and the CMake package
# say so.
install(TARGETS pembrix_platform pembrix_util pembrix_cgi EXPORT PembrixTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
# A stripped installation (cmake --install --strip, and the package) strips
# the programs whole; the archives lose only their debugging sections, since
# their symbols are what a program links against.
if(CMAKE_STRIP)
  install(CODE "
    set(pembrix_strip [[${CMAKE_STRIP}]])
    set(pembrix_libdir [[${CMAKE_INSTALL_LIBDIR}]])
    set(pembrix_archives $<TARGET_FILE_NAME:pembrix_platform> $<TARGET_FILE_NAME:pembrix_util>
                         $<TARGET_FILE_NAME:pembrix_cgi>)
  " COMPONENT development)
  install(CODE [[
    if(CMAKE_INSTALL_DO_STRIP)
      if(NOT IS_ABSOLUTE "${pembrix_libdir}")
        set(pembrix_libdir "${CMAKE_INSTALL_PREFIX}/${pembrix_libdir}")
      endif()
      foreach(archive IN LISTS pembrix_archives)
        execute_process(COMMAND "${pembrix_strip}" --strip-debug "$ENV{DESTDIR}${pembrix_libdir}/${archive}")
      endforeach()
    endif()
  ]] COMPONENT development)
endif()

# The public headers as copied into the build's include tree
# (cmake/PembrixHeaders.cmake), pembrix/version.h among them.
get_property(pembrix_public_headers GLOBAL PROPERTY PEMBRIX_PUBLIC_HEADERS)
foreach(header IN LISTS pembrix_public_headers)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PEMBRIX_INCLUDE_TREE}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder}
          COMPONENT development)
endforeach()

# The C++ runtime: what the C++ compiler links beyond what the C compiler
# does (stdc++ and m with GCC).
set(pembrix_runtime_names ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
if(CMAKE_C_IMPLICIT_LINK_LIBRARIES)
  list(REMOVE_ITEM pembrix_runtime_names ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
endif()
list(REMOVE_DUPLICATES pembrix_runtime_names)
list(JOIN pembrix_runtime_names " " pembrix_runtime_link_items)
set(pembrix_runtime_libraries ${pembrix_runtime_names})
list(TRANSFORM pembrix_runtime_libraries PREPEND -l)
list(JOIN pembrix_runtime_libraries " " pembrix_runtime_libraries)

# The CMake package: find_package(Pembrix 1.0) gives pembrix::cgi and
# pembrix::util (and pembrix::platform below both); any 1.x satisfies a
# request for 1.0.
include(CMakePackageConfigHelpers)
set(pembrix_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Pembrix)
configure_package_config_file(cmake/PembrixConfig.cmake.in ${PROJECT_BINARY_DIR}/cmake/PembrixConfig.cmake
                              INSTALL_DESTINATION ${pembrix_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/PembrixConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(EXPORT PembrixTargets NAMESPACE pembrix:: DESTINATION ${pembrix_cmake_dir} COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/cmake/PembrixConfig.cmake ${PROJECT_BINARY_DIR}/cmake/PembrixConfigVersion.cmake
        DESTINATION ${pembrix_cmake_dir} COMPONENT development)

# pkg-config: pembrix-cgi and pembrix-util, both requiring pembrix-platform,
# which carries the C++ runtime. The archives are the only form of the
# libraries, so the runtime stands in Libs, not in Libs.private: a program
# links it with and without --static. The files name the prefix they are
# installed under, which is only known at install time (cmake --install
# --prefix, or /usr for the package), so they are written then.
install(CODE "
  set(pembrix_pc_templates [[${PROJECT_SOURCE_DIR}/cmake/pembrix-platform.pc.in]]
                           [[${PROJECT_SOURCE_DIR}/cmake/pembrix-cgi.pc.in]]
                           [[${PROJECT_SOURCE_DIR}/cmake/pembrix-util.pc.in]])
  set(pembrix_libdir [[${CMAKE_INSTALL_LIBDIR}]])
  set(pembrix_includedir [[${CMAKE_INSTALL_INCLUDEDIR}]])
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  set(pembrix_runtime_libraries [[${pembrix_runtime_libraries}]])
" COMPONENT development)
install(CODE [[
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  foreach(kind libdir includedir)
    if(IS_ABSOLUTE "${pembrix_${kind}}")
      set(${kind} "${pembrix_${kind}}")
    else()
      set(${kind} "\${prefix}/${pembrix_${kind}}")
    endif()
  endforeach()
  if(IS_ABSOLUTE "${pembrix_libdir}")
    set(pkgconfig_dir "${pembrix_libdir}/pkgconfig")
  else()
    set(pkgconfig_dir "${CMAKE_INSTALL_PREFIX}/${pembrix_libdir}/pkgconfig")
  endif()
  foreach(template IN LISTS pembrix_pc_templates)
    get_filename_component(name "${template}" NAME_WLE)
    file(READ "${template}" text)
    string(CONFIGURE "${text}" text @ONLY)
    set(file "$ENV{DESTDIR}${pkgconfig_dir}/${name}")
    message(STATUS "Installing: ${file}")
    file(WRITE "${file}" "${text}")
    file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${file}")
  endforeach()
]] COMPONENT development)

# The configurations that deploy/ holds for the web servers, spawn-fcgi and
# Redis, where a webmaster includes them from (share/pembrix/lighttpd/...).
# The demo site is left out: it is scripts/demo.sh's, from the checkout.
install(DIRECTORY deploy/lighttpd deploy/apache deploy/nginx deploy/redis
        DESTINATION ${CMAKE_INSTALL_DATADIR}/pembrix COMPONENT deploy)
install(PROGRAMS deploy/spawn-fcgi/pembrix-fastcgi DESTINATION ${CMAKE_INSTALL_DATADIR}/pembrix/spawn-fcgi
        COMPONENT deploy)
install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deploy)
# The package carries the licence as Debian's copyright file instead.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT source_install)

# The Debian package: `cpack -G DEB` in the build directory makes
# pembrix_<version>_<architecture>.deb of every install component but
# source_install (cmake/PembrixInstall.cmake lists them), under the prefix
# /usr, plus what only a package has (component debian_package):
#
#   /etc/pembrix/pembrix.INI   the sample settings, a conffile: an upgrade
#                              keeps the webmaster's edits
#   <cgi dir>/pembrix.INI      a symbolic link to it, where the program
#                              looks for its settings (beside itself)
#   /lib/systemd/system/       the units of the FastCGI mode, not enabled
#   /usr/share/doc/pembrix/copyright   the licence
#
# and the maintainer scripts of deploy/debian/: postinst makes the data
# directory for the web server's user, a purge deletes it with the hit logs.
# The files under lib/ follow the prefix the build was configured with:
# configured with -DCMAKE_INSTALL_PREFIX=/usr, the libraries, pkg-config and
# CMake files go to /usr/lib/<multiarch>/ as Debian's own packages have them;
# otherwise to /usr/lib/. Both are searched by the compiler, pkg-config and
# CMake.
include(cmake/PembrixSettings.cmake)

set(pembrix_package_prefix /usr)
if(IS_ABSOLUTE "${PEMBRIX_CGI_DIR}")
  set(PEMBRIX_PACKAGE_CGI_DIR "${PEMBRIX_CGI_DIR}")
else()
  set(PEMBRIX_PACKAGE_CGI_DIR "${pembrix_package_prefix}/${PEMBRIX_CGI_DIR}")
endif()
pembrix_data_directory(PEMBRIX_PACKAGE_DATA_DIR ${pembrix_package_prefix} "${PEMBRIX_DATA_DIR}")
set(PEMBRIX_PACKAGE_SETTINGS /etc/pembrix/pembrix.INI)

set(pembrix_package_dir ${PROJECT_BINARY_DIR}/package)
pembrix_sample_settings(pembrix_package_settings ${PROJECT_SOURCE_DIR}/deploy/pembrix.INI
                        "${PEMBRIX_PACKAGE_DATA_DIR}")
file(WRITE ${pembrix_package_dir}/pembrix.INI "${pembrix_package_settings}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/deploy/pembrix.INI)

get_filename_component(pembrix_settings_dir ${PEMBRIX_PACKAGE_SETTINGS} DIRECTORY)
install(FILES ${pembrix_package_dir}/pembrix.INI DESTINATION ${pembrix_settings_dir}
        COMPONENT debian_package EXCLUDE_FROM_ALL)
install(CODE "
  set(link \"\$ENV{DESTDIR}${PEMBRIX_PACKAGE_CGI_DIR}/pembrix.INI\")
  message(STATUS \"Installing: \${link} -> ${PEMBRIX_PACKAGE_SETTINGS}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${PEMBRIX_PACKAGE_CGI_DIR}\")
  file(CREATE_LINK ${PEMBRIX_PACKAGE_SETTINGS} \"\${link}\" SYMBOLIC)
" COMPONENT debian_package EXCLUDE_FROM_ALL)
install(FILES deploy/systemd/pembrix-fastcgi.service deploy/systemd/pembrix-fastcgi.socket
        DESTINATION /lib/systemd/system COMPONENT debian_package EXCLUDE_FROM_ALL)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright
        COMPONENT debian_package EXCLUDE_FROM_ALL)

# The maintainer scripts, and the list of conffiles.
foreach(script preinst postinst postrm)
  configure_file(deploy/debian/${script}.in ${pembrix_package_dir}/control/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                 WORLD_EXECUTE)
endforeach()
file(WRITE ${pembrix_package_dir}/control/conffiles "${PEMBRIX_PACKAGE_SETTINGS}\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pembrix)
set(CPACK_PACKAGE_VENDOR "The Pembrix developers")
set(CPACK_PACKAGE_CONTACT "The Pembrix developers <developers@pembrix.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${pembrix_package_prefix})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified program development deploy debian_package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "hit-counter badges for web pages, with libraries for CGI programs
A page embeds the image /cgi-bin/pembrix.cgi?mypage, and Pembrix answers
with a small GIF of the page's hits within three time windows of the site's
choice.
It runs as a CGI program or as FastCGI workers under lighttpd, Apache or
nginx, keeps one hit log per page (or the hits of several servers in
Redis), and comes with pembrix-admin, the owner's tool for counts,
history, charts, imports and repairs.

The package also holds Pembrix's libraries for other CGI programs, C and
C++: CGI form input (query strings, url-encoded and multipart bodies,
cookies, HTML diagnostics) and utilities (settings files, file operations,
dates and durations in Czech), with pkg-config and CMake files.")
# pembrix-admin is linked dynamically: dpkg-shlibdeps names the libraries it
# needs. pembrix.cgi is static and needs none. The web server's user
# www-data comes with base-passwd, which every Debian system has.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "lighttpd | apache2 | nginx")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "fcgiwrap, spawn-fcgi, redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pembrix_package_dir}/control/preinst ${pembrix_package_dir}/control/postinst
    ${pembrix_package_dir}/control/postrm ${pembrix_package_dir}/control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Executables without their debugging sections, as Debian ships them.
set(CPACK_STRIP_FILES ON)
include(CPack)

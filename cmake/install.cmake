# Install layout and Debian packages of the module.
#
# Installed layout (prefix /usr, the packages' prefix):
#   /usr/lib/<triplet>/networkstorage/libnetworkstorage.so   the module
#   /usr/libexec/networkstorage/*.sh                          helper scripts
#   /usr/lib/udev/rules.d/61-nk-by-slot.rules, nk-slot-number  /dev/disk/by-slot links
#   /usr/bin/nkhost                                           the reference host
#   /var/lib/networkstorage/                                  the module's working
#       scripts -> /usr/libexec/networkstorage                directory
#   /usr/include/networkstorage/host_interface.h              for hosts (-dev)
#   /usr/lib/<triplet>/pkgconfig/networkstorage.pc            for hosts (-dev)
#   /usr/lib/<triplet>/networkstorage/libnetworkstorage-hostcheck.so
#                                                             the host check (-dev)
#
# Packages: configure with -DCMAKE_INSTALL_PREFIX=/usr, build, then run cpack
# in the build tree (packaging/build-packages.sh does all of it, for amd64 and
# i386).
# The 32-bit build counts as a cross build, for which GNUInstallDirs does not
# pick Debian's multiarch library directory by itself.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_PREFIX STREQUAL "/usr"
   AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)

set(NK_PACKAGE_CONTACT "networkstorage developers <networkstorage@example.org>"
  CACHE STRING "Maintainer of the Debian packages")

set(NK_INSTALL_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/networkstorage)
set(NK_INSTALL_SCRIPTS_DIR ${CMAKE_INSTALL_LIBEXECDIR}/networkstorage)
set(NK_INSTALL_UDEV_DIR lib/udev)
set(NK_INSTALL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/networkstorage)
# The working directory lives in /var also for the prefix /usr.
set(NK_INSTALL_WORK_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/networkstorage)
set(NK_INSTALL_FULL_MODULE ${CMAKE_INSTALL_FULL_LIBDIR}/networkstorage/libnetworkstorage.so)
set(NK_INSTALL_FULL_SCRIPTS_DIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/networkstorage)

# The module: a plug-in that hosts open with dlopen, so it has no soname and
# sits in a directory of its own below the architecture's library directory.
install(TARGETS networkstorage
  LIBRARY DESTINATION ${NK_INSTALL_MODULE_DIR} COMPONENT runtime
  NAMELINK_SKIP)

# Helper scripts: the host runs them as scripts/NAME.sh from the working
# directory, whose scripts/ entry links here; the Samba, fstab, exports and
# targets scripts run their NAME-full.sh beside them for all but plain
# one-line calls. nk-common.sh holds what the bash scripts share: they source
# it, nobody runs it.
file(GLOB NK_HELPER_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/*.sh)
list(FILTER NK_HELPER_SCRIPTS EXCLUDE REGEX "/nk-common\\.sh$")
if(NK_HELPER_SCRIPTS)
  install(PROGRAMS ${NK_HELPER_SCRIPTS} DESTINATION ${NK_INSTALL_SCRIPTS_DIR} COMPONENT runtime)
endif()
# nksmb.awk and nkfstab.awk read and merge smb.conf and fstab for the Samba
# and fstab scripts: read by awk, not run.
install(FILES ${CMAKE_SOURCE_DIR}/scripts/nk-common.sh ${CMAKE_SOURCE_DIR}/scripts/nksmb.awk
  ${CMAKE_SOURCE_DIR}/scripts/nkfstab.awk DESTINATION ${NK_INSTALL_SCRIPTS_DIR} COMPONENT runtime)

# udev rule that names the slot disks and their partitions, and the programs
# it runs (udev looks them up in its own directory).
file(GLOB NK_UDEV_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/udev/*)
foreach(file ${NK_UDEV_FILES})
  if(file MATCHES "\\.rules$")
    install(FILES ${file} DESTINATION ${NK_INSTALL_UDEV_DIR}/rules.d COMPONENT runtime)
  elseif(NOT IS_DIRECTORY ${file})
    install(PROGRAMS ${file} DESTINATION ${NK_INSTALL_UDEV_DIR} COMPONENT runtime)
  endif()
endforeach()

if(TARGET nkhost)
  install(TARGETS nkhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  # An installed nkhost has no module beside it: it loads the installed one and
  # works in the module's working directory.
  target_compile_definitions(nkhostcore PRIVATE
    NKHOST_INSTALLED_MODULE="${NK_INSTALL_FULL_MODULE}"
    NKHOST_INSTALLED_WORKDIR="${NK_INSTALL_WORK_DIR}")
endif()

# The working directory: networkstorage.xml is written there, tavrin.xml and
# the settings file are read from there. Only root may write to it, since the
# host runs the scripts it finds below it.
set(NK_STAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${NK_STAGING_DIR})
file(CREATE_LINK ${NK_INSTALL_FULL_SCRIPTS_DIR} ${NK_STAGING_DIR}/scripts SYMBOLIC)
install(DIRECTORY DESTINATION ${NK_INSTALL_WORK_DIR} COMPONENT runtime
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
install(FILES ${NK_STAGING_DIR}/scripts DESTINATION ${NK_INSTALL_WORK_DIR} COMPONENT runtime)

# Documentation, copyright and changelog.
file(GLOB NK_DOCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
if(NK_DOCS)
  install(FILES ${NK_DOCS} DESTINATION ${NK_INSTALL_DOC_DIR} COMPONENT runtime)
endif()
foreach(component runtime dev)
  if(component STREQUAL "runtime")
    set(package networkstorage)
  else()
    set(package networkstorage-dev)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
# The time stamp follows SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP NK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${NK_STAGING_DIR}/changelog @ONLY)
find_program(NK_GZIP gzip)
if(NK_GZIP)
  # gzip -n: no name or time stamp, so that rebuilds give the same package.
  add_custom_command(OUTPUT ${NK_STAGING_DIR}/changelog.gz
    COMMAND ${NK_GZIP} -9n -c ${NK_STAGING_DIR}/changelog > ${NK_STAGING_DIR}/changelog.gz
    DEPENDS ${NK_STAGING_DIR}/changelog VERBATIM)
  add_custom_target(nk_changelog ALL DEPENDS ${NK_STAGING_DIR}/changelog.gz)
  foreach(package networkstorage networkstorage-dev)
    if(package STREQUAL "networkstorage")
      set(component runtime)
    else()
      set(component dev)
    endif()
    install(FILES ${NK_STAGING_DIR}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
endif()

# nkhost's manual page, made from its --help (help2man), when the tools are
# there; the sanitizer builds skip it.
find_program(NK_HELP2MAN help2man)
if(TARGET nkhost AND NK_HELP2MAN AND NK_GZIP AND NOT NK_SANITIZE)
  add_custom_command(OUTPUT ${NK_STAGING_DIR}/nkhost.1.gz
    COMMAND ${NK_HELP2MAN} -N --no-discard-stderr --version-string=${NK_MODULE_VERSION}
            -n "host that loads the network storage module and drives it"
            -o ${NK_STAGING_DIR}/nkhost.1 $<TARGET_FILE:nkhost>
    COMMAND ${NK_GZIP} -9nf ${NK_STAGING_DIR}/nkhost.1
    DEPENDS nkhost VERBATIM)
  add_custom_target(nk_manpage ALL DEPENDS ${NK_STAGING_DIR}/nkhost.1.gz)
  install(FILES ${NK_STAGING_DIR}/nkhost.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT runtime)
endif()

# For hosts: the interface header, the host check (a module that exercises a
# host, docs/host-integration.md) and a pkg-config file that also names the
# installed module, the host check and the working directory.
if(TARGET networkstorage-hostcheck)
  install(TARGETS networkstorage-hostcheck
    LIBRARY DESTINATION ${NK_INSTALL_MODULE_DIR} COMPONENT dev
    NAMELINK_SKIP)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/host/host_interface.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/networkstorage COMPONENT dev)
configure_file(${CMAKE_SOURCE_DIR}/packaging/networkstorage.pc.in
  ${NK_STAGING_DIR}/networkstorage.pc @ONLY)
install(FILES ${NK_STAGING_DIR}/networkstorage.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Debian packages.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(NK_DEB_ARCH i386)
else()
  set(NK_DEB_ARCH amd64)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME networkstorage)
set(CPACK_PACKAGE_VERSION ${NK_MODULE_VERSION})
set(CPACK_PACKAGE_CONTACT ${NK_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${NK_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME networkstorage)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "samba, nfs-kernel-server, tgt, lsof, parted, e2fsprogs, smartmontools")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "storage-management module for a video recording server
The module turns the data disks in a server's numbered slots into network
storage: it splits each disk into equal GPT partitions, creates ext4
filesystems, mounts them below /mnt/zorv and publishes each volume as a Samba
share, an NFS export or an iSCSI target, as the recording server asks.
.
The package holds the module (a plug-in library the recording server loads),
its helper scripts, the udev rule that names the slot disks, the working
directory /var/lib/networkstorage and nkhost, a host that loads the module
on its own and drives it from the command line.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME networkstorage-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "networkstorage (= ${NK_MODULE_VERSION})")
# The host check in the package is linked against the C and C++ libraries.
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "host interface of the storage-management module
The header describes the records a host exchanges with the storage module,
the framing of its process channel and its exported entry points; the
pkg-config file networkstorage names the header, the installed module and
the module's working directory.
.
The host check, a second module with the same entry points, exercises a host
(its logging, documents and process service) without touching any disk or
file, and reports what the host did right and wrong.")

include(CPack)

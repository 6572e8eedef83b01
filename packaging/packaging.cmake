# Installation laid out as Debian installs a command-line tool (the program, its manual page,
# bash and zsh completions), and the .deb that CPack makes of it. Included by the root
# CMakeLists.txt; scripts/package.sh builds the package.
include(GNUInstallDirs)

set(tovelin_packaging_out ${CMAKE_BINARY_DIR}/packaging)

# The page tells the service origin and authorization server of this build.
string(REGEX MATCH "^[A-Za-z][A-Za-z0-9+.-]*://[^/]+" tovelin_auth_origin "${TOVELIN_AUTH_ISSUER}")
set(TOVELIN_ACCOUNT_DELETION_URL "${tovelin_auth_origin}/account/delete")
configure_file(${CMAKE_CURRENT_LIST_DIR}/lumora-tovelin.1.in ${tovelin_packaging_out}/lumora-tovelin.1
  @ONLY)
# Debian ships manual pages compressed with neither a file name nor a time stamp in the gzip
# header, so that the same page always gives the same bytes.
add_custom_command(
  OUTPUT ${tovelin_packaging_out}/lumora-tovelin.1.gz
  COMMAND gzip -9nkf lumora-tovelin.1
  DEPENDS ${tovelin_packaging_out}/lumora-tovelin.1
  WORKING_DIRECTORY ${tovelin_packaging_out}
  VERBATIM)
add_custom_target(tovelin_man_page ALL DEPENDS ${tovelin_packaging_out}/lumora-tovelin.1.gz)
# Whoever builds just the program can still install it whole.
add_dependencies(lumora-tovelin tovelin_man_page)

install(FILES ${tovelin_packaging_out}/lumora-tovelin.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion loads a command's completion on first use from a file named after it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/completions/lumora-tovelin.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME lumora-tovelin)
# Debian's zsh finds packaged functions in /usr/share/zsh/vendor-completions and locally
# installed ones in /usr/local/share/zsh/site-functions; TOVELIN_ZSH_COMPLETION_DIR overrides.
if(NOT DEFINED TOVELIN_ZSH_COMPLETION_DIR)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(TOVELIN_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  else()
    set(TOVELIN_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
  endif()
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/completions/_lumora-tovelin
  DESTINATION ${TOVELIN_ZSH_COMPLETION_DIR})

set(TOVELIN_PACKAGE_MAINTAINER "Lumora Tovelin maintainers <tovelin@lumora.app>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumora-tovelin)
set(CPACK_PACKAGE_VERSION ${TOVELIN_VERSION})
set(CPACK_PACKAGE_VENDOR Lumora)
set(CPACK_PACKAGE_CONTACT "${TOVELIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for the Tovelin reading service")
set(CPACK_PACKAGE_DESCRIPTION
    "lumora-tovelin sends text (standard input, the desktop clipboard, a UTF-8 markdown or text
file) or a PNG, JPEG, GIF or WebP image to Tovelin, a hosted reading service, as a document
that expires after 1 hour, 1 day, 3 days or 7 days, and prints the document's URL.

It signs in with OAuth 2.0 (in the browser, or with the device grant on remote terminals),
keeps the tokens in the desktop keyring, in systemd-creds encrypted files or in owner-only
files, and can run as a Stop hook of the Codex coding agent to upload each agent reply.")
# scripts/package.sh configures with CMAKE_INSTALL_PREFIX=/usr too, for the paths chosen above.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TOVELIN_DEFAULT_BASE_URL}")
# The Depends line comes from the libraries that the program really links, as dpkg-shlibdeps
# (dpkg-dev) finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs that the program starts when they are there: the browser opener for --open and the
# clipboard readers for send --clipboard.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-utils, wl-clipboard | xclip | xsel")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)

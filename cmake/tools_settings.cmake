# vornelle_tools_settings(<output .cc> KEY <armoured key file> URL_EXPR <C++>
#   AUTO_UPDATE <bool> ASSET_LIMIT <C++ size> UNPACKED_LIMIT <C++ size> VERSION_SECONDS <n>)
# Writes the settings of src/updates/tools_settings.h for one executable. The key
# file's text is built in whole; it must be an armoured public key block.
function(vornelle_tools_settings output)
  cmake_parse_arguments(arg "" "KEY;URL_EXPR;AUTO_UPDATE;ASSET_LIMIT;UNPACKED_LIMIT;VERSION_SECONDS" "" ${ARGN})
  if(NOT EXISTS "${arg_KEY}")
    message(FATAL_ERROR "The yt-dlp signing key file does not exist: ${arg_KEY}")
  endif()
  file(READ "${arg_KEY}" tools_key_text)
  if(NOT tools_key_text MATCHES "-----BEGIN PGP PUBLIC KEY BLOCK-----"
     OR tools_key_text MATCHES "\\)vornelle_key")
    message(FATAL_ERROR "Not an ASCII-armoured OpenPGP public key: ${arg_KEY}")
  endif()
  set(tools_release_url_expr "${arg_URL_EXPR}")
  if(arg_AUTO_UPDATE)
    set(tools_auto_update true)
  else()
    set(tools_auto_update false)
  endif()
  set(tools_asset_limit "${arg_ASSET_LIMIT}")
  set(tools_unpacked_limit "${arg_UNPACKED_LIMIT}")
  set(tools_version_seconds "${arg_VERSION_SECONDS}")
  configure_file(${CMAKE_SOURCE_DIR}/src/updates/tools_settings.cc.in "${output}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${arg_KEY}")
endfunction()

# vornelle_make_release_key(<GnuPG home>): the signing key that a test or
# benchmark host is built to trust, made once (needs gpg).
function(vornelle_make_release_key home)
  if(NOT EXISTS ${home}/key.asc)
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tests/integration/make_release_key.sh ${home}
                    RESULT_VARIABLE key_made)
    if(NOT key_made EQUAL 0)
      message(FATAL_ERROR "Could not make the release key in ${home} with gpg")
    endif()
  endif()
endfunction()

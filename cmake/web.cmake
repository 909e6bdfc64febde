# Building the web UI (web/) and embedding it into the program.
#
#   include(cmake/web.cmake)
#   quorlant_web_assets(WEB_ASSETS_CPP)
#   target_sources(<lib> PRIVATE ${WEB_ASSETS_CPP})
#   target_include_directories(<lib> PRIVATE ${WEB_ASSETS_CPP_INCLUDE_DIR})
#   # then: #include "web_assets.h"  (quorlant::web::FindEmbeddedFile)
#
# The UI is built with `npm ci` (only when package.json or package-lock.json
# change; npm keeps its download cache in ~/.npm, so repeated runs are fast)
# and `npm run build` (whenever a file under web/src or web/public, or the
# build configuration, changes), into <build>/web/dist, never into the source
# tree. The target `quorlant_web` builds just this.
#
# Options:
#   QUORLANT_WEB_DIST  a directory holding an already built UI (with
#                      index.html); when set, npm is not run at all.
#   quorlant_web_assets(<var> [COMMIT <sha>] [WEB_DIR <dir>])
#                      COMMIT is compiled into the bundle as the UI's commit
#                      (default: the short commit of HEAD, read by the build);
#                      the program passes the commit it reports itself.

set(QUORLANT_WEB_DIST "" CACHE PATH "Prebuilt web UI to embed instead of building web/ with npm")
set(_QUORLANT_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_web.cmake")

function(quorlant_web_assets out_var)
  cmake_parse_arguments(ARG "" "COMMIT;WEB_DIR" "" ${ARGN})
  if(NOT ARG_WEB_DIR)
    set(ARG_WEB_DIR "${CMAKE_SOURCE_DIR}/web")
  endif()
  set(out_dir "${CMAKE_BINARY_DIR}/web")
  set(gen_cpp "${out_dir}/web_assets.cpp")
  set(gen_h "${out_dir}/web_assets.h")
  file(MAKE_DIRECTORY "${out_dir}")

  if(QUORLANT_WEB_DIST)
    set(dist "${QUORLANT_WEB_DIST}")
    file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS "${dist}/*")
    set(build_dep ${dist_files})
  else()
    find_program(QUORLANT_NPM npm)
    if(NOT QUORLANT_NPM)
      message(FATAL_ERROR "npm not found: install Node.js 20 and npm (scripts/install-deps.sh --with-web), "
                          "or set QUORLANT_WEB_DIST to a built UI")
    endif()
    set(dist "${out_dir}/dist")
    file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS
      "${ARG_WEB_DIR}/src/*" "${ARG_WEB_DIR}/public/*")
    list(FILTER web_sources EXCLUDE REGEX "\\.test\\.ts$")
    list(APPEND web_sources
      "${ARG_WEB_DIR}/index.html" "${ARG_WEB_DIR}/vite.config.ts" "${ARG_WEB_DIR}/svelte.config.js"
      "${ARG_WEB_DIR}/tsconfig.json")

    add_custom_command(
      OUTPUT "${out_dir}/npm-ci.stamp"
      COMMAND "${QUORLANT_NPM}" ci --no-audit --no-fund --prefer-offline
      COMMAND "${CMAKE_COMMAND}" -E touch "${out_dir}/npm-ci.stamp"
      WORKING_DIRECTORY "${ARG_WEB_DIR}"
      DEPENDS "${ARG_WEB_DIR}/package.json" "${ARG_WEB_DIR}/package-lock.json"
      COMMENT "Installing the web UI's packages (npm ci)"
      VERBATIM)

    set(env_args "")
    if(ARG_COMMIT)
      set(env_args "QUORLANT_COMMIT=${ARG_COMMIT}")
    endif()
    add_custom_command(
      OUTPUT "${out_dir}/build.stamp"
      COMMAND "${CMAKE_COMMAND}" -E env ${env_args}
              "${QUORLANT_NPM}" run build -- --outDir "${dist}" --emptyOutDir
      COMMAND "${CMAKE_COMMAND}" -E touch "${out_dir}/build.stamp"
      WORKING_DIRECTORY "${ARG_WEB_DIR}"
      DEPENDS "${out_dir}/npm-ci.stamp" ${web_sources}
      COMMENT "Building the web UI (vite build)"
      VERBATIM)
    set(build_dep "${out_dir}/build.stamp")
  endif()

  add_custom_command(
    OUTPUT "${gen_cpp}" "${gen_h}"
    COMMAND "${CMAKE_COMMAND}" -DDIST_DIR=${dist} -DOUT_CPP=${gen_cpp} -DOUT_H=${gen_h}
            -P "${_QUORLANT_EMBED_SCRIPT}"
    DEPENDS ${build_dep} "${_QUORLANT_EMBED_SCRIPT}"
    COMMENT "Embedding the web UI"
    VERBATIM)
  if(NOT TARGET quorlant_web)
    add_custom_target(quorlant_web DEPENDS "${gen_cpp}" "${gen_h}")
  endif()

  set(${out_var} "${gen_cpp}" PARENT_SCOPE)
  set(${out_var}_INCLUDE_DIR "${out_dir}" PARENT_SCOPE)
endfunction()

# The web front end (web/): npm ci, the Vite build into the build directory,
# its unit tests and its page test in headless Chromium. Included by the
# desktop platform, which embeds the output. Without npm (or with VELKOR_WEB
# off) the platform embeds its placeholder page instead.
#
# Sets VELKOR_WEB_DIST (the built folder) and VELKOR_WEB_STAMP (a file the
# build touches) when the front end is built.
find_program(VELKOR_NPM npm)
find_program(VELKOR_NODE node)
set(velkor_web_default OFF)
if(VELKOR_NPM AND VELKOR_NODE)
  execute_process(COMMAND ${VELKOR_NODE} --version OUTPUT_VARIABLE velkor_node_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE "^v" "" velkor_node_version "${velkor_node_version}")
  # Vite 6 and Vitest 3 run on Node 18 (Debian 12's) and newer.
  if(velkor_node_version VERSION_GREATER_EQUAL 18)
    set(velkor_web_default ON)
    message(STATUS "web front end: Node ${velkor_node_version} (${VELKOR_NODE})")
  else()
    message(STATUS "web front end: Node ${velkor_node_version} is older than 18; the placeholder page is embedded")
  endif()
endif()
# The ThreadSanitizer build runs only the concurrent packages' tests, none
# of which looks at the page: it keeps the placeholder and skips the build.
if(VELKOR_SANITIZE STREQUAL "tsan")
  set(velkor_web_default OFF)
endif()
option(VELKOR_WEB "Build the web front end with npm and Vite and embed it" ${velkor_web_default})
if(NOT VELKOR_WEB)
  return()
endif()
if(NOT VELKOR_NPM OR NOT VELKOR_NODE)
  message(FATAL_ERROR "VELKOR_WEB needs npm and node (scripts/setup.sh installs them)")
endif()

set(web_src ${PROJECT_SOURCE_DIR}/web)
set(web_out ${CMAKE_CURRENT_BINARY_DIR}/web)
# npm ci once per change of the lock file; node_modules lives beside
# package.json (the sources resolve their imports from there) and is shared
# by every build directory.
set(web_modules_stamp ${web_src}/node_modules/.package-lock.json)
add_custom_command(OUTPUT ${web_modules_stamp}
  COMMAND ${VELKOR_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${web_modules_stamp}
  WORKING_DIRECTORY ${web_src}
  DEPENDS ${web_src}/package.json ${web_src}/package-lock.json
  COMMENT "Installing the front end's packages (npm ci)")

file(GLOB_RECURSE web_inputs CONFIGURE_DEPENDS ${web_src}/src/* ${web_src}/public/*)
set(web_stamp ${CMAKE_CURRENT_BINARY_DIR}/web.stamp)
add_custom_command(OUTPUT ${web_stamp}
  COMMAND ${CMAKE_COMMAND} -E env VELKOR_WEB_OUT=${web_out}
          ${VELKOR_NODE} ${web_src}/node_modules/vite/bin/vite.js build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${web_stamp}
  WORKING_DIRECTORY ${web_src}
  DEPENDS ${web_modules_stamp} ${web_inputs} ${web_src}/index.html ${web_src}/vite.config.ts
          ${PROJECT_SOURCE_DIR}/src/desktop/shell/bound_ids.ts
  COMMENT "Building the front end (Vite)")
add_custom_target(velkor_web DEPENDS ${web_stamp})

if(VELKOR_BUILD_TESTS)
  add_test(NAME web COMMAND ${VELKOR_NODE} ${web_src}/node_modules/vitest/vitest.mjs run
           WORKING_DIRECTORY ${web_src})
  set_tests_properties(web PROPERTIES TIMEOUT 300)
  # Vite only strips the types: the compiler checks them.
  add_test(NAME web_types COMMAND ${VELKOR_NODE} ${web_src}/node_modules/typescript/bin/tsc --noEmit -p ${web_src})
  set_tests_properties(web_types PROPERTIES TIMEOUT 300)
  # The built pages in Chromium through chromium-driver, in a network
  # namespace of their own (root). One entry per language and part (the
  # start and the page walk), each with a namespace of its own, so they run
  # side by side and none sets the test stage's length alone.
  foreach(lang en fa)
    foreach(part start pages)
      set(name web_chromium.${part}.${lang})
      add_test(NAME ${name} COMMAND /usr/bin/python3 ${web_src}/e2e/pages.py
               --dist ${web_out} --shots ${CMAKE_CURRENT_BINARY_DIR}/web-shots
               --account-api ${PROJECT_SOURCE_DIR}/tools/accountapi/server.py --langs ${lang} --only ${part})
      # ctest starts the longest tests first (seconds under ASan, a part each).
      set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS netns SKIP_RETURN_CODE 77 COST 60)
    endforeach()
  endforeach()
endif()

set(VELKOR_WEB_DIST ${web_out})
set(VELKOR_WEB_STAMP ${web_stamp})

# Runs the web interface's build inside the build tree, so that two build trees of one
# checkout can build at once and the checkout stays as it was: the web sources are copied to
# <WORK_DIR>/web beside the icon drawing in <WORK_DIR>/icons (the layout of the checkout,
# which the favicon step reads), the packages are installed there from the committed lockfile
# when it changed since the last install, and the build script writes <WORK_DIR>/web/build.
# Arguments: -DNPM=<npm> -DWEB_DIR=<folder of package.json> -DICON=<icon.svg> -DWORK_DIR=<folder>
set(work ${WORK_DIR}/web)
file(MAKE_DIRECTORY ${work} ${WORK_DIR}/icons)

# Everything but the installed packages is copied afresh, so a file removed from the sources
# is gone from the copy too. What a build or a test run leaves in the sources is not copied.
file(GLOB stale LIST_DIRECTORIES true ${work}/* ${work}/.*)
list(FILTER stale EXCLUDE REGEX "/node_modules$")
if(stale)
  file(REMOVE_RECURSE ${stale})
endif()
file(GLOB entries LIST_DIRECTORIES true ${WEB_DIR}/*)
list(FILTER entries EXCLUDE REGEX "/(node_modules|build|\\.svelte-kit|test-results|tests)$")
file(COPY ${entries} DESTINATION ${work})
file(COPY_FILE ${ICON} ${WORK_DIR}/icons/icon.svg ONLY_IF_DIFFERENT)

set(stamp ${work}/node_modules/.installed-lock)
set(install TRUE)
if(EXISTS ${stamp} AND EXISTS ${work}/package-lock.json)
  file(SHA256 ${stamp} have)
  file(SHA256 ${work}/package-lock.json want)
  if(have STREQUAL want)
    set(install FALSE)
  endif()
endif()
if(install)
  execute_process(COMMAND ${NPM} ci --prefer-offline --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${work} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${work}")
  endif()
  file(MAKE_DIRECTORY ${work}/node_modules)
  file(COPY_FILE ${work}/package-lock.json ${stamp})
endif()
execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${work} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the web interface's build failed")
endif()

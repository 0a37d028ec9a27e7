# Runs the web interface's build: installs its packages from the committed lockfile when the
# lockfile changed since the last install, then runs its build script.
# Arguments: -DNPM=<npm> -DWEB_DIR=<folder of package.json>
set(stamp ${WEB_DIR}/node_modules/.installed-lock)
set(install TRUE)
if(EXISTS ${stamp} AND EXISTS ${WEB_DIR}/package-lock.json)
  file(SHA256 ${stamp} have)
  file(SHA256 ${WEB_DIR}/package-lock.json want)
  if(have STREQUAL want)
    set(install FALSE)
  endif()
endif()
if(install)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB_DIR}")
  endif()
  file(COPY_FILE ${WEB_DIR}/package-lock.json ${stamp})
endif()
execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the web interface's build failed")
endif()

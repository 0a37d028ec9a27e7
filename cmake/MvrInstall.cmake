# What `cmake --install <build> --prefix P` puts under P:
#   lib/mevrano-fetchwell              a link to the version folder beside it, which a
#                                      self-update switches to the new version's in one rename
#   lib/.mevrano-fetchwell.v-<suffix>/ the program's own folder, the one a self-update replaces
#     bin/mvr-fetchwell
#     uninstall.sh                     removes this installation again
#     .mevrano-fetchwell-install       marks the folder as the program's own (the self-update
#                                      replaces no folder without it)
#     install_manifest.txt             what it removes: every file above, relative to P
#   share/applications/<identifier>.desktop
#   share/icons/hicolor/<size>/apps/<identifier>.png, scalable/apps/<identifier>.svg
# The launcher entry names the program by its path under P, so it is written at install time.
set(MVR_INSTALL_FOLDER lib/mevrano-fetchwell)
set(MVR_ICON_NAME ${MVR_APP_IDENTIFIER})

# The link and its version folder, made first so that every file below is written through the
# link. An install over an earlier one writes through what its name holds: the link, or the
# folder itself that an earlier release installed (its next update puts the link in its place).
install(CODE "
  set(mvr_link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${MVR_INSTALL_FOLDER}\")
  get_filename_component(mvr_parent \"\${mvr_link}\" DIRECTORY)
  get_filename_component(mvr_name \"\${mvr_link}\" NAME)
  if(IS_SYMLINK \"\${mvr_link}\" AND NOT EXISTS \"\${mvr_link}\")
    file(REMOVE \"\${mvr_link}\")
  endif()
  if(NOT EXISTS \"\${mvr_link}\")
    string(RANDOM LENGTH 6 mvr_suffix)
    file(MAKE_DIRECTORY \"\${mvr_parent}/.\${mvr_name}.v-\${mvr_suffix}\")
    file(CREATE_LINK \".\${mvr_name}.v-\${mvr_suffix}\" \"\${mvr_link}\" SYMBOLIC)
  endif()
")

install(TARGETS mvr-fetchwell RUNTIME DESTINATION ${MVR_INSTALL_FOLDER}/bin)

# The script's Exec quoting is the one of cmake/desktop_exec.sh, which the tests hold against
# the program's own.
file(READ ${CMAKE_SOURCE_DIR}/cmake/desktop_exec.sh MVR_DESKTOP_EXEC_SH)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/desktop_exec.sh)
configure_file(${CMAKE_SOURCE_DIR}/cmake/uninstall.sh.in ${CMAKE_BINARY_DIR}/install/uninstall.sh @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/install/uninstall.sh DESTINATION ${MVR_INSTALL_FOLDER})

file(WRITE ${CMAKE_BINARY_DIR}/install/${MVR_INSTALL_MARK_NAME}
  "${MVR_INSTALL_MARK_LINE}\nThis folder is the program's own: its self-update replaces it whole.\n"
  "Keep no files of your own here.\n")
install(FILES ${CMAKE_BINARY_DIR}/install/${MVR_INSTALL_MARK_NAME} DESTINATION ${MVR_INSTALL_FOLDER})

set(mvr_entry ${CMAKE_BINARY_DIR}/install/${MVR_APP_IDENTIFIER}.desktop)
install(CODE "
  set(MVR_PRODUCT_NAME \"Mevrano Fetchwell\")
  set(MVR_ICON_NAME \"${MVR_ICON_NAME}\")
  set(MVR_WM_CLASS \"${MVR_APP_IDENTIFIER}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/desktop_exec.cmake\")
  mvr_desktop_exec(MVR_EXEC \"\${CMAKE_INSTALL_PREFIX}/${MVR_INSTALL_FOLDER}/bin/mvr-fetchwell\")
  configure_file(\"${CMAKE_SOURCE_DIR}/cmake/launcher.desktop.in\" \"${mvr_entry}\" @ONLY)
")
install(FILES ${mvr_entry} DESTINATION share/applications)

set(mvr_icons ${CMAKE_BINARY_DIR}/icons)
foreach(size 16 24 48 64 256 512)
  install(FILES ${mvr_icons}/render/${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME ${MVR_ICON_NAME}.png)
endforeach()
install(FILES ${mvr_icons}/32x32.png DESTINATION share/icons/hicolor/32x32/apps RENAME ${MVR_ICON_NAME}.png)
install(FILES ${mvr_icons}/128x128.png DESTINATION share/icons/hicolor/128x128/apps RENAME ${MVR_ICON_NAME}.png)
install(FILES ${mvr_icons}/128x128@2x.png DESTINATION share/icons/hicolor/128x128@2/apps RENAME ${MVR_ICON_NAME}.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/icon.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME ${MVR_ICON_NAME}.svg)

# A theme folder with an icon cache hides icons newer than the cache: bring it up to date.
install(CODE "
  set(cache \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/icon-theme.cache\")
  find_program(MVR_ICON_CACHE_TOOL gtk-update-icon-cache)
  if(EXISTS \"\${cache}\" AND MVR_ICON_CACHE_TOOL)
    execute_process(COMMAND \"\${MVR_ICON_CACHE_TOOL}\" -q -t -f \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/icons/hicolor\")
  endif()
")

# The list uninstall.sh works from: the files this install wrote, relative to the prefix (so
# that it holds wherever the prefix is later found), itself included.
install(CODE "
  set(mvr_base \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\")
  set(mvr_list \"\${mvr_base}${MVR_INSTALL_FOLDER}/install_manifest.txt\")
  set(mvr_lines \"${MVR_INSTALL_FOLDER}/install_manifest.txt\\n\")
  foreach(f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    string(FIND \"\${f}\" \"\${mvr_base}\" at)
    if(at EQUAL 0)
      string(LENGTH \"\${mvr_base}\" n)
      string(SUBSTRING \"\${f}\" \${n} -1 rel)
      string(APPEND mvr_lines \"\${rel}\\n\")
    endif()
  endforeach()
  file(WRITE \"\${mvr_list}\" \"\${mvr_lines}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${mvr_list}\")
")

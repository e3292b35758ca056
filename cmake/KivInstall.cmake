# Installing KiV like a Linux program, and its Debian packages: `kiv` with its desktop entry,
# metainfo, icon and manual page (package kiv), `kiv-run` with its manual page and bash
# completion, without the window's libraries (package kiv-run), and the Python module `kiv` in
# Debian's dist-packages (package python3-kiv; its files are installed by python/).

set(KIV_APP_ID org.kiv.KiV)

if(KIV_GUI)
  install(TARGETS kiv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT window)
  install(FILES resources/${KIV_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT window)
  configure_file(resources/${KIV_APP_ID}.metainfo.xml.in
                 ${PROJECT_BINARY_DIR}/${KIV_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${KIV_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT window)
  install(FILES resources/kiv.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME ${KIV_APP_ID}.svg COMPONENT window)
endif()

if(KIV_CLI)
  install(TARGETS kiv-run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
  install(FILES resources/kiv-run.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kiv-run
          COMPONENT cli)
endif()

# The date that generated files carry (the manual pages' date, the packages' file times), so
# that two builds of one commit give the same bytes: SOURCE_DATE_EPOCH when it is set, else the
# time of the commit being built, else none.
set(KIV_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(KIV_SOURCE_DATE_EPOCH STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE KIV_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
  endif()
endif()
set(kiv_date_env)
if(KIV_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  set(kiv_date_env SOURCE_DATE_EPOCH=${KIV_SOURCE_DATE_EPOCH})
endif()

# Manual pages: the options from each program's own --help and --version (so they follow the
# option tables), the other sections from resources/man/PROGRAM.h2m, and for kiv-run each
# subcommand's options from its own --help.
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
if(HELP2MAN AND GZIP)
  set(pages)
  foreach(program kiv kiv-run)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(includes --include=${PROJECT_SOURCE_DIR}/resources/man/${program}.h2m)
    set(depends ${program} ${PROJECT_SOURCE_DIR}/resources/man/${program}.h2m)
    set(commands)
    if(program STREQUAL "kiv")
      set(component window)
    else()
      set(component cli)
      set(subcommands ${PROJECT_BINARY_DIR}/man/${program}-subcommands.h2m)
      list(APPEND includes --include=${subcommands})
      list(APPEND depends ${PROJECT_SOURCE_DIR}/resources/man/subcommands_h2m.sh)
      set(commands COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
                   ${PROJECT_SOURCE_DIR}/resources/man/subcommands_h2m.sh
                   $<TARGET_FILE:${program}> ${subcommands})
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      ${commands}
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${kiv_date_env}
              ${HELP2MAN} --no-info --section=1 ${includes} --output=${page}
              $<TARGET_FILE:${program}>
      COMMAND ${GZIP} -9 -n -f ${page}
      DEPENDS ${depends}
      COMMENT "Manual page of ${program}")
    list(APPEND pages ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${pages})
else()
  message(STATUS "help2man or gzip not found: no manual pages")
endif()

# Each package's copyright and changelog, where Debian looks for them.
set(packages)
if(KIV_GUI)
  list(APPEND packages kiv)
endif()
if(KIV_CLI)
  list(APPEND packages kiv-run)
endif()
if(KIV_PYTHON)
  list(APPEND packages python3-kiv)
endif()
foreach(package ${packages})
  if(package STREQUAL "kiv")
    set(component window)
  elseif(package STREQUAL "python3-kiv")
    set(component python)
  else()
    set(component cli)
  endif()
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} RENAME copyright
          COMPONENT ${component})
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component})
  if(GZIP)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/${package}/changelog.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc/${package}
      COMMAND ${GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/resources/changelog
              > ${PROJECT_BINARY_DIR}/doc/${package}/changelog.gz
      DEPENDS ${PROJECT_SOURCE_DIR}/resources/changelog)
    add_custom_target(changelog_${component} ALL
                      DEPENDS ${PROJECT_BINARY_DIR}/doc/${package}/changelog.gz)
    install(FILES ${PROJECT_BINARY_DIR}/doc/${package}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  endif()
endforeach()

# Debian packages: `cpack` in the build directory makes kiv_VERSION_amd64.deb,
# kiv-run_VERSION_amd64.deb and python3-kiv_VERSION_amd64.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VENDOR "The KiV team")
set(CPACK_PACKAGE_CONTACT "The KiV team <kiv@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL)
if(KIV_GUI)
  list(APPEND CPACK_COMPONENTS_ALL window)
endif()
if(KIV_CLI)
  list(APPEND CPACK_COMPONENTS_ALL cli)
endif()
if(KIV_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME kiv)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "libqt6svg6")  # the window icon's SVG engine
set(CPACK_COMPONENT_WINDOW_DESCRIPTION
    "simulator of epidemic transmission dynamics\n KiV integrates an age-of-infection (renewal) SIR model for 100,000 persons\n with Weibull, Gamma, log-normal, exponential or SEIR-model intervals, and\n one-time or intermittent interventions, and charts and prints the epidemic.")
set(CPACK_DEBIAN_CLI_PACKAGE_NAME kiv-run)
set(CPACK_COMPONENT_CLI_DESCRIPTION
    "epidemic simulator KiV from the command line\n kiv-run makes KiV's runs from scripts and TOML scenario files, writes\n tables, run logs and charts (PNG, SVG, PDF), and runs parameter sweeps.")
if(KIV_PYTHON)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kiv)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The extension is built for one Python 3 release (its file name says which).
  set(python_release ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR})
  math(EXPR python_next_minor "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${python_release}~), python3 (<< ${Python3_VERSION_MAJOR}.${python_next_minor}), python3-numpy")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
      "epidemic simulator KiV for Python 3\n The module kiv makes KiV's runs, parameter sweeps, R(t) estimates and fits\n from Python, with the results as NumPy arrays: the same numbers as kiv-run.")
endif()
include(CPack)

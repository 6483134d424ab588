# Process-level tests: the real host, started as a browser starts it.
add_library(tarnwick_test_support_win32 STATIC support/host_process_win32.cc)
target_include_directories(tarnwick_test_support_win32 PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tarnwick_test_support_win32 PUBLIC tarnwick_wire_win32 tarnwick_process_win32)

# The registry helper of the Wine tests: snapshots and removals of many keys in one process.
add_executable(tarnwick_test_registry support/registry_tool.cc support/registry_tool_win32.cc)
target_include_directories(tarnwick_test_registry PRIVATE ${PROJECT_SOURCE_DIR}/src
  ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tarnwick_test_registry PRIVATE tarnwick_base_win32 tarnwick_nlohmann_json advapi32)

# The stand-in application served from the test process, with a host started against it.
add_library(tarnwick_test_relay_win32 STATIC support/stand_in_relay_win32.cc)
target_link_libraries(tarnwick_test_relay_win32 PUBLIC tarnwick_test_support_win32 tarnwick_app_stub_lib)

tarnwick_test(host_process_test
  SOURCES host/host_process_test.cc
  LIBS tarnwick_test_support_win32)
add_dependencies(host_process_test tarnwick_nmh)

# System message texts and the report on a redirected standard error; a DLL loaded at run time
# comes from the system folder, not from beside the program, where tarnwick_planted.dll lies.
add_library(tarnwick_planted SHARED support/planted_dll_win32.cc)
set_target_properties(tarnwick_planted PROPERTIES PREFIX "" OUTPUT_NAME tarnwick_planted)
tarnwick_test(base_win32_test
  SOURCES base/system_message_win32_test.cc base/system_library_win32_test.cc
  LIBS tarnwick_base_win32)
add_dependencies(base_win32_test tarnwick_planted)

# The pipe name from the real environment, and the peer check against a pipe served by a
# second process of the test itself.
tarnwick_test(app_link_win32_test NO_MAIN
  SOURCES app_link/pipe_name_win32_test.cc app_link/peer_system_win32_test.cc
  LIBS tarnwick_app_link_win32 tarnwick_process_win32 ntdll)

# The three programs ship without DLLs of their own: each may import only DLLs that Windows
# always takes from its own folder (check_imports.cmake says which, and why).
find_program(TARNWICK_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
foreach(program tarnwick_nmh tarnwick_nmh_ctl tarnwick_app_stub)
  add_test(NAME ${program}_imports_only_system_dlls
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${TARNWICK_OBJDUMP} -DEXECUTABLE=$<TARGET_FILE:${program}>
      -P ${CMAKE_CURRENT_SOURCE_DIR}/check_imports.cmake)
endforeach()

# The icon, version record and manifest of the built host and registration program, read back
# through the system's calls.
tarnwick_test(host_resources_test
  SOURCES resources/resources_win32_test.cc
  LIBS tarnwick_test_support_win32 version)
target_compile_definitions(host_resources_test PRIVATE
  TARNWICK_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  TARNWICK_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  TARNWICK_VERSION_PATCH=${PROJECT_VERSION_PATCH}
  TARNWICK_VERSION_TEXT="${PROJECT_VERSION}")
add_dependencies(host_resources_test tarnwick_nmh tarnwick_nmh_ctl)

# The stand-in application, driven in-process by a plain client of its pipe.
tarnwick_test(app_stub_test
  SOURCES app_stub/app_stub_test.cc
  LIBS tarnwick_app_stub_lib tarnwick_process_win32
  PROPERTIES TIMEOUT 120)

# The host relaying to the stand-in application served from the test process.
tarnwick_test(relay_process_test
  SOURCES host/relay_process_test.cc
  LIBS tarnwick_test_relay_win32
  PROPERTIES TIMEOUT 240)
add_dependencies(relay_process_test tarnwick_nmh)

find_package(Python3 COMPONENTS Interpreter REQUIRED)

# A Wine process that Wine's loader ended after its work is run once more, by the tests' runs
# of Windows programs and by the runner of each Windows test, and nothing else is.
add_test(NAME wine_process_test
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/support/wine_process_test.py
    --wine-test ${TARNWICK_WINE_TEST} --work ${CMAKE_CURRENT_BINARY_DIR}/wine_process)
set_tests_properties(wine_process_test PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED wine)

# Every command of the application developers' page, run as written, in three parts side by
# side, each in a Wine prefix of its own.
foreach(part 1 2 3)
  add_test(NAME application_page_test_${part}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/app_stub/application_page_test.py
      --source ${PROJECT_SOURCE_DIR} --build ${CMAKE_BINARY_DIR} --wine-test ${TARNWICK_WINE_TEST}
      --part ${part}/3)
  set_tests_properties(application_page_test_${part} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77
    FIXTURES_REQUIRED wine)
endforeach()

# The registration program under Wine, from a folder whose name holds every hard character:
# install, check and uninstall through the real registry and files, repair of each stale
# registration, each broken registration and its verdict, what Windows decides about a start,
# the application's pipe probed while the stand-in serves it. One test for each group of cases, so that they run side by side.
foreach(group Registration Repair BrokenStates ApplicationProbe StartPolicy)
  tarnwick_wine_test(ctl_wine_test_${group}
    ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ctl/ctl_wine_test.py
      --wine-run ${TARNWICK_WINE_RUN} --host $<TARGET_FILE:tarnwick_nmh>
      --ctl $<TARGET_FILE:tarnwick_nmh_ctl> --stub $<TARGET_FILE:tarnwick_app_stub>
      --registry $<TARGET_FILE:tarnwick_test_registry>
      --work ${CMAKE_CURRENT_BINARY_DIR}/ctl_wine/${group} ${group})
  set_tests_properties(ctl_wine_test_${group} PROPERTIES TIMEOUT 300
    ENVIRONMENT TARNWICK_BROWSERS_JSON=${TARNWICK_BROWSER_FACTS_DIR}/browsers.json)
endforeach()

# The check's probe of a host start, driven directly against a program that announces a reply of
# the length it is given.
add_executable(tarnwick_test_reply_of_length support/reply_of_length_win32.cc)
target_link_libraries(tarnwick_test_reply_of_length PRIVATE tarnwick_wire tarnwick_base_win32)
tarnwick_test(ctl_probes_win32_test
  SOURCES ctl/probes_win32_test.cc
  LIBS tarnwick_ctl_win32)
add_dependencies(ctl_probes_win32_test tarnwick_test_reply_of_length)

# The registry, environment and signature calls of check's reads of what decides a start.
tarnwick_test(ctl_system_win32_test
  SOURCES ctl/system_win32_test.cc
  LIBS tarnwick_ctl_win32)

# From a real browser: headless Chromium starts the host for a test extension and talks through
# it to the stand-in application. Skipped (77) where no Chromium is installed.
tarnwick_wine_test(browser_test
  ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/run_browser_test.py
    --build ${CMAKE_BINARY_DIR} --host $<TARGET_FILE:tarnwick_nmh>
    --stub $<TARGET_FILE:tarnwick_app_stub>)
set_tests_properties(browser_test PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)

# The same from a real Firefox: headless Firefox ESR installs a temporary test add-on, driven over
# WebDriver BiDi. Skipped (77) where no Firefox is installed.
tarnwick_wine_test(firefox_browser_test
  ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/run_firefox_test.py
    --build ${CMAKE_BINARY_DIR} --host $<TARGET_FILE:tarnwick_nmh>
    --stub $<TARGET_FILE:tarnwick_app_stub>)
set_tests_properties(firefox_browser_test PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)

# A table of host manifests, each judged by real Chromium and Firefox on Linux (which read a
# manifest as they do on Windows, but for the path) and by tarnwick_nmh_ctl check under Wine: the
# verdicts must agree. Skipped (77) where neither browser is installed.
tarnwick_wine_test(manifest_browser_test
  ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/run_manifest_test.py
    --build ${CMAKE_BINARY_DIR} --ctl $<TARGET_FILE:tarnwick_nmh_ctl>)
set_tests_properties(manifest_browser_test PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)

# The benchmark, once on a tiny count: it runs and prints its whole table; no time is judged.
tarnwick_wine_test(bench_quick_run ${TARNWICK_WINE_RUN} $<TARGET_FILE:tarnwick_bench> --quick)
set_tests_properties(bench_quick_run PROPERTIES TIMEOUT 300
  PASS_REGULAR_EXPRESSION "measure +measured +against +ratio.*round trip 1 MiB, vs bare relay.*throughput of 1 MiB frames.*start-up to first reply, vs bare relay cold.*peak private bytes.*benchmark complete")

# Handle counts and memory of a process, measured from outside it.
add_library(tarnwick_test_figures_win32 STATIC support/process_figures_win32.cc)
target_include_directories(tarnwick_test_figures_win32 PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tarnwick_test_figures_win32 PUBLIC ntdll psapi)
target_link_libraries(app_link_win32_test PRIVATE tarnwick_test_figures_win32)

# Faults on both sides of the real host: a browser that trickles or stops reading or writing,
# an application that dies at each point of an exchange and comes back.
tarnwick_test(host_faults_test
  SOURCES host/host_faults_test.cc
  LIBS tarnwick_test_support_win32 tarnwick_app_stub_lib
  PROPERTIES TIMEOUT 300)
add_dependencies(host_faults_test tarnwick_nmh tarnwick_app_stub)

# Thousands of frames through one host while the application restarts. TARNWICK_SOAK_FRAMES
# sets the count; the full run of 10000 fits the time limit too.
tarnwick_test(host_soak_test
  SOURCES host/host_soak_test.cc
  LIBS tarnwick_test_support_win32 tarnwick_test_figures_win32 tarnwick_app_stub_lib
  PROPERTIES TIMEOUT 600)
add_dependencies(host_soak_test tarnwick_nmh)

# The MSI packages under Wine's msiexec, in a prefix of the test's own: install, the host started
# from its manifest, upgrade from a lower version, removal leaving nothing behind.
find_program(TARNWICK_MSIINFO msiinfo REQUIRED)
# Commas, which no ID may hold, keep each list one argument.
string(REPLACE ";" "," chrome_ids "${TARNWICK_CHROME_EXTENSION_IDS}")
string(REPLACE ";" "," firefox_ids "${TARNWICK_FIREFOX_EXTENSION_IDS}")
tarnwick_wine_test(msi_test
  ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/msi_test.py
    --wine-run ${TARNWICK_WINE_RUN} --registry $<TARGET_FILE:tarnwick_test_registry>
    --release ${CMAKE_BINARY_DIR}/release --name tarnwick_nmh-${PROJECT_VERSION}-win64
    --payload ${CMAKE_BINARY_DIR}/packaging/release-work/msi-payload
    --wxs ${TARNWICK_BROWSER_FACTS_DIR}/tarnwick_nmh.wxs --wixl ${TARNWICK_WIXL}
    --stub $<TARGET_FILE:tarnwick_app_stub>
    --chrome-ids=${chrome_ids} --firefox-ids=${firefox_ids} --msiinfo ${TARNWICK_MSIINFO}
    --work ${CMAKE_CURRENT_BINARY_DIR}/msi)
set_tests_properties(msi_test PROPERTIES TIMEOUT 600
  ENVIRONMENT TARNWICK_BROWSERS_JSON=${TARNWICK_BROWSER_FACTS_DIR}/browsers.json)

# Every command of the administrators' page, run as written and in its order: the per-machine
# package installed, detected and removed by msiexec and reg, the browser policies set, and
# check's report of the result read back.
tarnwick_wine_test(deploying_page_test
  ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/deploying_page_test.py
    --page ${PROJECT_SOURCE_DIR}/docs/deploying.md --release ${CMAKE_BINARY_DIR}/release
    --wine-run ${TARNWICK_WINE_RUN} --work ${CMAKE_CURRENT_BINARY_DIR}/deploying_page)
set_tests_properties(deploying_page_test PROPERTIES TIMEOUT 600)

# A malformed extension ID in the cache lists fails the configure step, naming the value.
add_test(NAME packaging_bad_extension_ids_test
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/bad_extension_ids -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/packaging/bad_extension_ids.cmake)
set_tests_properties(packaging_bad_extension_ids_test PROPERTIES TIMEOUT 300)

# One more build of the release, from a copy of the source in a folder of another name and
# depth, for the two tests below: it must ship the same bytes as this build tree's release (in
# the MSI packages only the package code and the times of the summary information differ), and
# signing it, which reruns only the release step, shows the signing.
find_program(TARNWICK_MSIDUMP msidump REQUIRED)
set(release_copy ${CMAKE_CURRENT_BINARY_DIR}/reproducible)
add_test(NAME release_copy
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/reproducible_test.py
    --build-copy --source ${PROJECT_SOURCE_DIR} --work ${release_copy} --cmake ${CMAKE_COMMAND}
    --payload ${CMAKE_BINARY_DIR}/packaging/release-work/msi-payload)
set_tests_properties(release_copy PROPERTIES FIXTURES_SETUP release_copy TIMEOUT 1500)
add_test(NAME reproducible_release_test
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/reproducible_test.py
    --work ${release_copy} --release ${CMAKE_BINARY_DIR}/release --msidump ${TARNWICK_MSIDUMP})
set_tests_properties(reproducible_release_test PROPERTIES FIXTURES_REQUIRED release_copy
  TIMEOUT 300)

# Signing with a throwaway certificate: every program and package verifies; a missing or wrong
# password fails the build and releases nothing; the default build is unsigned. It reconfigures
# the copy, so it comes after the comparison.
find_program(TARNWICK_OPENSSL openssl REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(TARNWICK_OSSLSIGNCODE osslsigncode REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(TARNWICK_MSIEXTRACT msiextract REQUIRED)
add_test(NAME release_signing_test
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/signing_test.py
    --source "${release_copy}/the other/deeper/src-b"
    --build "${release_copy}/the other/deeper/src-b/build/windows"
    --work ${CMAKE_CURRENT_BINARY_DIR}/signing --cmake ${CMAKE_COMMAND}
    --openssl ${TARNWICK_OPENSSL} --osslsigncode ${TARNWICK_OSSLSIGNCODE}
    --msiextract ${TARNWICK_MSIEXTRACT} --default-release ${CMAKE_BINARY_DIR}/release)
set_tests_properties(release_signing_test PROPERTIES FIXTURES_REQUIRED release_copy
  DEPENDS reproducible_release_test TIMEOUT 900)

# The host started exactly as Chrome (through cmd.exe), Firefox (in a job) and launchers with
# overlapped handles start it, against the stand-in application served from the test process.
add_executable(tarnwick_test_silent support/silent_program_win32.cc)
tarnwick_test(browser_launch_process_test
  SOURCES process/browser_launch_process_test.cc
  LIBS tarnwick_test_relay_win32
  PROPERTIES TIMEOUT 120)
add_dependencies(browser_launch_process_test tarnwick_nmh tarnwick_test_silent)

# The longest tests first, so that a parallel run does not end waiting for one of them. ctest
# keeps the times of each run of a build tree; these are for its first, in seconds on 15 CPUs
# while the other trees build and fuzz.
foreach(test_cost host_soak_test:57 application_page_test_2:57 ctl_wine_test_BrokenStates:54
    msi_test:53 ctl_wine_test_Registration:48 application_page_test_3:45
    application_page_test_1:44 wine_process_test:41 browser_launch_process_test:30
    relay_process_test:29 bench_quick_run:28 firefox_browser_test:26 host_faults_test:25
    release_copy:23 manifest_browser_test:50 deploying_page_test:30 ctl_wine_test_Repair:30
    ctl_wine_test_ApplicationProbe:20 ctl_wine_test_StartPolicy:15)
  string(REPLACE ":" ";" test_cost ${test_cost})
  list(GET test_cost 0 test)
  list(GET test_cost 1 cost)
  set_tests_properties(${test} PROPERTIES COST ${cost})
endforeach()

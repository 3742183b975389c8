# The Windows build, cross-compiled with MinGW-w64 (mingw-w64-x86_64.cmake):
# the codec, the device side, the simulator's model and hidapi front, the
# device-side tests, and vesk-flash.exe on hidapi's Windows backend, with
# its test in a VM under wine (tests/vm/wine), and the Win32 window (win/)
# in place of the Qt one (Debian has no Qt for MinGW), on a hidapi.dll of
# its own, for which the tests put the simulator's.  No preloading, no
# uhid front of its own.
#
# VESK_WIN_DEPS is the prefix where hidapi, libcbor and libsodium were cross-built and
# installed (scripts/windows.sh makes it); their pkg-config files are read
# from there only, never from the build machine.
set(VESK_WIN_DEPS "" CACHE PATH "Prefix of the cross-built hidapi and libcbor")
set(VESK_WINEPREFIX "${CMAKE_BINARY_DIR}/wine" CACHE PATH "Wine prefix the tests run in")
set(ENV{PKG_CONFIG_LIBDIR} "${VESK_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
include_directories(SYSTEM ${VESK_WIN_DEPS}/include)

find_package(PkgConfig REQUIRED)
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

include(GNUInstallDirs)
include(CTest)
set(VESK_BUILD_SIM ON)

add_subdirectory(cbor)
add_subdirectory(device)
add_subdirectory(sim)
add_subdirectory(testing)
add_subdirectory(flash)
# The window's controller: no toolkit, so it builds here too.
add_subdirectory(front)

# hidapi as a DLL of its own, hidapi.dll beside the window, so that a test
# can put the simulator's hidapi.dll there instead: Windows loads the DLL
# beside the program first, as LD_PRELOAD does on Linux.  Made from the
# cross-built static archive, whose objects mark what they export; it
# loads hid.dll and cfgmgr32.dll itself, at run time.  Its runtime is
# linked in, so it needs no MinGW DLL.  vesk-flash.exe stays linked whole.
file(WRITE ${CMAKE_BINARY_DIR}/hidapi_dll.c "/* hidapi.dll: all of it comes from the archive. */\n")
add_library(vesk_hidapi SHARED ${CMAKE_BINARY_DIR}/hidapi_dll.c)
target_link_libraries(vesk_hidapi PRIVATE
    -Wl,--whole-archive ${VESK_WIN_DEPS}/lib/libhidapi.a -Wl,--no-whole-archive)
target_link_options(vesk_hidapi PRIVATE -static)
target_include_directories(vesk_hidapi INTERFACE ${HIDAPI_INCLUDE_DIRS})
set_target_properties(vesk_hidapi PROPERTIES OUTPUT_NAME hidapi PREFIX "")
install(TARGETS vesk_hidapi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The Win32 window over the controller; after vesk_hidapi, which it links.
add_subdirectory(win)
# vesk-updater-setup.exe, made once every program it ships is known.
include(packaging/windows/installer.cmake)

if(NOT BUILD_TESTING)
    return()
endif()

# GoogleTest from the sources Debian's libgtest-dev installs.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Wine keeps its server's folder in TMPDIR: one under the build, not the
# machine's /tmp.
set(VESK_WINE_TMPDIR ${CMAKE_BINARY_DIR}/tmp)
file(MAKE_DIRECTORY ${VESK_WINE_TMPDIR})
set(VESK_WINE_ENV "WINEPREFIX=${VESK_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;TMPDIR=${VESK_WINE_TMPDIR}")

# vesk_win_test(name LINK libs...): tests/name.cpp as one GoogleTest
# program, run under wine by CTest (the toolchain's emulator).
function(vesk_win_test name)
    cmake_parse_arguments(T "" "" "LINK" ${ARGN})
    add_executable(${name} ${PROJECT_SOURCE_DIR}/tests/${name}.cpp ${T_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE ${T_LINK} vesk_testing gmock gtest_main)
    target_compile_options(${name} PRIVATE -include ${PROJECT_SOURCE_DIR}/testing/posix_shim.h)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${VESK_WINE_ENV}" TIMEOUT 300)
endfunction()

set(SIM_LIBS vesk_device vesk_sim vesk_fake_clock)
vesk_win_test(test_cbor LINK vesk_cbor)
vesk_win_test(test_log LINK vesk_device vesk_hid_double)
vesk_win_test(test_framing LINK vesk_hid_double)
vesk_win_test(test_cmd LINK vesk_hid_double)
vesk_win_test(test_safe_text LINK vesk_device)
vesk_win_test(test_unit LINK vesk_device vesk_hid_double)
vesk_win_test(test_port LINK vesk_device vesk_sim vesk_fake_clock)
vesk_win_test(test_port_location LINK vesk_device)
vesk_win_test(test_discovery LINK ${SIM_LIBS})
vesk_win_test(test_upgrade LINK ${SIM_LIBS})
vesk_win_test(test_crowded LINK ${SIM_LIBS})
vesk_win_test(test_recovery LINK ${SIM_LIBS})
vesk_win_test(test_bus_watch LINK ${SIM_LIBS})
vesk_win_test(test_program_lock LINK vesk_device)
vesk_win_test(test_sim LINK vesk_sim vesk_fake_clock)
vesk_win_test(test_differential LINK vesk_device PkgConfig::LIBCBOR)
vesk_win_test(test_signature LINK vesk_signature)
vesk_win_test(test_win_texts LINK vesk_win_texts vesk_signature)
target_compile_definitions(test_win_texts PRIVATE VESK_TS_PATH="${PROJECT_SOURCE_DIR}/app/translations/vesk-updater_de.ts")

# vesk-flash.exe as far as wine can take it: what it answers before it
# looks at the HID bus.
add_test(NAME flash_usage
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/flash/usage_test.sh ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:vesk-flash>)
set_tests_properties(flash_usage PROPERTIES ENVIRONMENT "${VESK_WINE_ENV}" TIMEOUT 120)

# The system's key folder, and the installer in a wine of its own: silent
# install, the programs start, silent uninstall leaves nothing.
vesk_win_test(test_trust_win LINK vesk_signature)
add_test(NAME installer
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/win/installer_test.sh ${CMAKE_CROSSCOMPILING_EMULATOR} ${VESK_INSTALLER}
        ${CMAKE_BINARY_DIR}/installer-files.txt ${PROJECT_VERSION} ${CMAKE_BINARY_DIR}/installer-test)
set_tests_properties(installer PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77)

# The tools that read the window from outside, and the simulator's
# hidapi.dll standing in for the real one.
add_subdirectory(tests/win)

# The installed window end to end under wine on an X server, the
# simulator's hidapi.dll put over the real one.  Only once the window and
# the installer are built here.
if(TARGET vesk-updater AND VESK_MAKENSIS)
    add_test(NAME window_wine_e2e
        COMMAND sh ${PROJECT_SOURCE_DIR}/tests/e2e/window_wine_e2e.sh
            ${VESK_INSTALLER} $<TARGET_FILE:vesk_sim_dll> $<TARGET_FILE:vesk-win-peek>
            $<TARGET_FILE:vesk-win-admin-owned> ${CMAKE_BINARY_DIR}/window_wine_e2e)
    # A fresh wine prefix (a minute or two on a busy machine), an install,
    # an upgrade and a refusal; the bound catches a hang.  Wine and the X
    # server take both cores as they start, so it runs alone.
    set_tests_properties(window_wine_e2e PROPERTIES
        SKIP_RETURN_CODE 77
        TIMEOUT 1200
        RUN_SERIAL TRUE)
endif()

# vesk-flash.exe on wine's HID stack, against simulated units in a VM.
add_subdirectory(tests/vm/wine)

# vesk-updater-setup.exe, made by NSIS's makensis from vesk-updater.nsi: a
# script of our own is short and says all the installer does (the key
# folder's protection included), where CPack's NSIS template would need as
# much again to be bent to it.  It ships what the build makes of vesk-flash,
# the window (vesk-updater) and hidapi.dll (vesk_hidapi), each when its
# target exists; it is made once every folder has been read, so that the
# order of add_subdirectory() does not matter.  What it ships is listed in
# installer-files.txt beside it, for the installer's test.
find_program(VESK_MAKENSIS makensis)
set(VESK_INSTALLER ${CMAKE_BINARY_DIR}/vesk-updater-setup.exe)

function(vesk_installer)
    if(NOT VESK_MAKENSIS)
        message(STATUS "makensis not found: no installer (scripts/setup.sh windows installs nsis)")
        return()
    endif()
    set(script ${PROJECT_SOURCE_DIR}/packaging/windows/vesk-updater.nsi)
    set(defines -DVERSION=${PROJECT_VERSION} -DOUTFILE=${VESK_INSTALLER} -DFLASH_EXE=$<TARGET_FILE:vesk-flash>)
    set(shipped vesk-flash)
    set(files "vesk-flash.exe\n")
    if(TARGET vesk-updater)
        list(APPEND defines -DWINDOW_EXE=$<TARGET_FILE:vesk-updater>)
        list(APPEND shipped vesk-updater)
        string(APPEND files "vesk-updater.exe\n")
    endif()
    if(TARGET vesk_hidapi)
        list(APPEND defines -DHIDAPI_DLL=$<TARGET_FILE:vesk_hidapi>)
        list(APPEND shipped vesk_hidapi)
        string(APPEND files "hidapi.dll\n")
    endif()
    add_custom_command(OUTPUT ${VESK_INSTALLER}
        COMMAND ${VESK_MAKENSIS} -V2 -INPUTCHARSET UTF8 ${defines} ${script}
        DEPENDS ${script} ${shipped}
        COMMENT "Making vesk-updater-setup.exe"
        VERBATIM)
    add_custom_target(vesk_installer ALL DEPENDS ${VESK_INSTALLER})
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/installer-files.txt CONTENT "${files}")
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vesk_installer)

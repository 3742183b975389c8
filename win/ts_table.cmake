# Turns a Qt Linguist catalogue (.ts) into a C++ table of the window's
# texts, so that the Win32 window shows what the Qt window shows from the
# one catalogue, with nothing more than CMake to build it.
#
#   cmake -DTS=vesk-updater_de.ts -DOUT=texts_de.cpp -DTABLE=win_texts_de -P ts_table.cmake
#
# A message is kept exactly when lrelease would keep it: obsolete and
# vanished ones are left out, and so is one without a translation; one
# marked unfinished that has a translation is kept, as lrelease keeps it
# unless told -nounfinished.  Plural (numerus) messages are left out: the
# table is looked up without a count.  Entities (&amp; &lt; &gt; &quot;
# &apos; &#N; &#xH;) and Linguist's <byte value=".."/> are decoded.
cmake_minimum_required(VERSION 3.16)

foreach(arg TS OUT TABLE)
    if(NOT DEFINED ${arg})
        message(FATAL_ERROR "ts_table.cmake: -D${arg}=... is missing")
    endif()
endforeach()

file(READ "${TS}" xml)

# CMake's lists split at ';' and keep a ';' between '[' and ']': the three
# stand in as control characters, which no XML text may hold, until the end.
string(ASCII 1 SEMI)
string(ASCII 2 OPEN)
string(ASCII 3 CLOSE)
string(REPLACE ";" "${SEMI}" xml "${xml}")
string(REPLACE "[" "${OPEN}" xml "${xml}")
string(REPLACE "]" "${CLOSE}" xml "${xml}")
# An XML reader ends every line with a line feed alone.
string(REPLACE "\r\n" "\n" xml "${xml}")
string(REPLACE "\r" "\n" xml "${xml}")

# out = the text between <tag...> and </tag> in `block`, its first such
# element; found = whether there is one.  A self-closed <tag/> is empty.
function(element block tag out_text out_attributes out_found)
    set(${out_found} FALSE PARENT_SCOPE)
    set(${out_text} "" PARENT_SCOPE)
    set(${out_attributes} "" PARENT_SCOPE)
    string(REGEX MATCH "<${tag}([ \t\n][^>]*)?>" head "${block}")
    if(head STREQUAL "")
        return()
    endif()
    set(attributes "${CMAKE_MATCH_1}")
    set(${out_attributes} "${attributes}" PARENT_SCOPE)
    set(${out_found} TRUE PARENT_SCOPE)
    if(head MATCHES "/>$")
        return()
    endif()
    string(FIND "${block}" "${head}" start)
    string(LENGTH "${head}" head_length)
    math(EXPR start "${start} + ${head_length}")
    string(SUBSTRING "${block}" ${start} -1 rest)
    string(FIND "${rest}" "</${tag}>" end)
    if(end EQUAL -1)
        message(FATAL_ERROR "${TS}: <${tag}> is not closed")
    endif()
    string(SUBSTRING "${rest}" 0 ${end} text)
    set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

# The octal escape of one byte, three digits, so that no digit after it
# is read as part of it.
function(octal value out)
    math(EXPR a "${value} / 64")
    math(EXPR b "(${value} / 8) % 8")
    math(EXPR c "${value} % 8")
    set(${out} "\\${a}${b}${c}" PARENT_SCOPE)
endfunction()

# The C++ spelling of the code point `cp`, within a narrow UTF-8 literal.
function(code_point cp out)
    if(cp GREATER 1114111 OR (cp GREATER_EQUAL 55296 AND cp LESS_EQUAL 57343) OR cp EQUAL 0)
        message(FATAL_ERROR "${TS}: &#${cp}; is no character")
    endif()
    if(cp LESS 128)
        octal(${cp} spelled)
    elseif(cp LESS 160)
        # C1 controls: a universal character name may not name them.
        octal(194 first)
        octal(${cp} second)
        set(spelled "${first}${second}")
    else()
        math(EXPR hex "${cp}" OUTPUT_FORMAT HEXADECIMAL)
        string(SUBSTRING "${hex}" 2 -1 hex)
        string(LENGTH "${hex}" digits)
        while(digits LESS 8)
            set(hex "0${hex}")
            math(EXPR digits "${digits} + 1")
        endwhile()
        set(spelled "\\U${hex}")
    endif()
    set(${out} "${spelled}" PARENT_SCOPE)
endfunction()

# The XML text `text` decoded, as the inside of a C++ string literal.
function(literal text out)
    set(result "")
    string(REGEX MATCHALL "&[^&${SEMI}]*${SEMI}|<byte value=\"[^\"]*\"/>|[^&<]+|[&<]" pieces "${text}")
    foreach(piece IN LISTS pieces)
        if(piece MATCHES "^&#x([0-9A-Fa-f]+)${SEMI}$")
            math(EXPR cp "0x${CMAKE_MATCH_1}")
            code_point(${cp} piece)
        elseif(piece MATCHES "^&#([0-9]+)${SEMI}$")
            code_point(${CMAKE_MATCH_1} piece)
        elseif(piece MATCHES "^<byte value=\"x([0-9A-Fa-f]+)\"/>$")
            math(EXPR cp "0x${CMAKE_MATCH_1}")
            code_point(${cp} piece)
        elseif(piece MATCHES "^<byte value=\"([0-9]+)\"/>$")
            code_point(${CMAKE_MATCH_1} piece)
        elseif(piece STREQUAL "&lt${SEMI}")
            set(piece "<")
        elseif(piece STREQUAL "&gt${SEMI}")
            set(piece ">")
        elseif(piece STREQUAL "&amp${SEMI}")
            set(piece "&")
        elseif(piece STREQUAL "&quot${SEMI}")
            set(piece "\\\"")
        elseif(piece STREQUAL "&apos${SEMI}")
            set(piece "'")
        elseif(piece MATCHES "^[&<]")
            message(FATAL_ERROR "${TS}: cannot read \"${piece}\" in \"${text}\"")
        else()
            string(REPLACE "\\" "\\\\" piece "${piece}")
            string(REPLACE "\"" "\\\"" piece "${piece}")
            string(REPLACE "\n" "\\n" piece "${piece}")
            string(REPLACE "\t" "\\t" piece "${piece}")
            # A '?' before another '?' could start a trigraph.
            string(REPLACE "?" "\\?" piece "${piece}")
        endif()
        string(APPEND result "${piece}")
    endforeach()
    set(${out} "${result}" PARENT_SCOPE)
endfunction()

set(rows "")
set(kept 0)
set(left_out 0)
set(rest "${xml}")
while(TRUE)
    string(FIND "${rest}" "<context>" start)
    if(start EQUAL -1)
        break()
    endif()
    string(FIND "${rest}" "</context>" end)
    if(end LESS start)
        message(FATAL_ERROR "${TS}: <context> is not closed")
    endif()
    math(EXPR length "${end} - ${start}")
    string(SUBSTRING "${rest}" ${start} ${length} block)
    math(EXPR after "${end} + 10")
    string(SUBSTRING "${rest}" ${after} -1 rest)

    element("${block}" name context_xml unused found)
    if(NOT found)
        message(FATAL_ERROR "${TS}: a <context> has no <name>")
    endif()
    literal("${context_xml}" context)

    while(TRUE)
        string(REGEX MATCH "<message([ \t\n][^>]*)?>" head "${block}")
        if(head STREQUAL "")
            break()
        endif()
        set(message_attributes "${CMAKE_MATCH_1}")
        string(FIND "${block}" "${head}" m_start)
        string(FIND "${block}" "</message>" m_end)
        if(m_end LESS m_start)
            message(FATAL_ERROR "${TS}: <message> is not closed in context ${context}")
        endif()
        math(EXPR m_length "${m_end} - ${m_start}")
        string(SUBSTRING "${block}" ${m_start} ${m_length} msg)
        math(EXPR m_after "${m_end} + 10")
        string(SUBSTRING "${block}" ${m_after} -1 block)

        element("${msg}" source source_xml unused has_source)
        element("${msg}" comment comment_xml unused has_comment)
        element("${msg}" translation translation_xml translation_attributes has_translation)
        if(NOT has_source)
            message(FATAL_ERROR "${TS}: a message in context ${context} has no <source>")
        endif()
        set(keep TRUE)
        if(NOT has_translation OR translation_xml STREQUAL "")
            set(keep FALSE)
        elseif(translation_attributes MATCHES "type=\"(obsolete|vanished)\"")
            set(keep FALSE)
        elseif(message_attributes MATCHES "numerus=\"yes\"")
            set(keep FALSE)
        endif()
        if(NOT keep)
            math(EXPR left_out "${left_out} + 1")
            continue()
        endif()
        literal("${source_xml}" source)
        literal("${comment_xml}" comment)
        literal("${translation_xml}" translation)
        string(APPEND rows "    { \"${context}\", \"${source}\", \"${comment}\", \"${translation}\" },\n")
        math(EXPR kept "${kept} + 1")
    endwhile()
endwhile()

string(REPLACE "${SEMI}" ";" rows "${rows}")
string(REPLACE "${OPEN}" "[" rows "${rows}")
string(REPLACE "${CLOSE}" "]" rows "${rows}")
get_filename_component(ts_name "${TS}" NAME)

set(text "// Made from ${ts_name} by ts_table.cmake at build time: edit the catalogue, not this.
#include \"texts.h\"

// ${kept} messages kept, ${left_out} left out as lrelease leaves them out.
extern const win_text_pair ${TABLE}[] = {
${rows}    { nullptr, nullptr, nullptr, nullptr },
};
")
# Written only when it changed, so that nothing is rebuilt for nothing.
if(EXISTS "${OUT}")
    file(READ "${OUT}" before)
    if(before STREQUAL text)
        return()
    endif()
endif()
file(WRITE "${OUT}" "${text}")

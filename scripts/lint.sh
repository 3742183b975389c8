#!/bin/sh
# Static checks over the project's own sources: clang-format, clang-tidy
# (the list in .clang-tidy) and cppcheck.  Any finding fails.
# Needs build/compile_commands.json (scripts/build.sh or scripts/test.sh make it).
set -eu
cd "$(dirname "$0")/.."

sources=$(git ls-files '*.c' '*.cpp' '*.h')

echo "== clang-format"
clang-format --dry-run -Werror $sources

echo "== clang-tidy"
# The shipped code; the tests run under the sanitizers instead, and the
# analyser is slow on GoogleTest's macros.  The Windows files are not in
# this build: the cross build compiles them with -Werror.
tidy=$(git ls-files 'cbor/*.cpp' 'device/*.cpp' 'front/*.cpp' 'app/*.cpp' 'flash/*.cpp' 'sim/*.cpp' 'sim/*.c' | grep -v '_win\.cpp$')
clang-tidy -p build --quiet $tidy

echo "== cppcheck"
# The simulator and the test double are two stand-ins for the same library
# and never meet in one program, so their hid_device_ records may differ.
cppcheck --enable=warning,performance,portability --error-exitcode=1 --inline-suppr --quiet --std=c++17 \
    --library=googletest --library=qt -I cbor -I device -I front -I sim -I testing \
    --suppress=missingIncludeSystem --suppress=ctuOneDefinitionRuleViolation \
    $(git ls-files '*.c' '*.cpp' | xargs -n1 dirname | sort -u)
echo "== static checks clean"

#!/bin/sh
# Writes a sample firmware image of whole 128-byte pages: make-sample.sh PATH [PAGES]
set -eu
path=$1
pages=${2:-96}
mkdir -p "$(dirname "$path")"
head -c $((pages * 128)) /dev/urandom >"$path"

# shellcheck shell=bash
# Sourced first by the tests' scripts: errexit as they all use it, and a command that ends the
# script through it says what it was and how it ended, so that no test fails without a word.
set -eEuo pipefail
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/} line $LINENO: \"$BASH_COMMAND\" ended with status $?" >&2' ERR

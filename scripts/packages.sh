#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.list, as root:
#
#   scripts/packages.sh               every group
#   scripts/packages.sh test          the README's test command's packages
#   scripts/packages.sh m32 cross ... those groups
#
# Only what is missing is installed, so a second run installs nothing.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
case ${1:-} in -h|--help) sed -n '2,8p' "$0"; exit 0 ;; esac
install_packages "$@"

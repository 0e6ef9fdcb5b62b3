#!/usr/bin/env bash
# The wine server of a Windows build's tests (ctest fixture):
#   wine_server.sh start BITS   creates the prefix ($WINEPREFIX) if needed,
#                               then starts a persistent server and wine's
#                               services, detached from the caller
#   wine_server.sh stop BITS    stops them
# A wine process started inside a test would start the server itself, which
# would keep ctest's output pipe open and hang it: this one has its own
# session and /dev/null for its input and output.
set -euo pipefail
action=${1:-} bits=${2:-}
if [[ -z ${WINEPREFIX:-} ]]; then
    echo "wine_server.sh: WINEPREFIX is not set (the test preset sets it)" >&2
    exit 1
fi
case $action in
    start)
        # wine32 runs 32-bit programs, wine64 the 64-bit ones; without the
        # one this build needs, its tests could not run at all.
        if [[ $bits == 32 ]]; then loader=/usr/lib/wine/wine; else loader=/usr/lib/wine/wine64; fi
        [[ -x $loader ]] || { echo "wine_server.sh: $loader is not installed: the $bits-bit tests cannot run" >&2; exit 1; }
        if [[ ! -f $WINEPREFIX/system.reg ]]; then
            mkdir -p "$WINEPREFIX"
            setsid -w wineboot -i < /dev/null > /dev/null 2>&1
            wineserver -w
        fi
        setsid -w wineserver -p < /dev/null > /dev/null 2>&1
        setsid -w wine cmd /c exit < /dev/null > /dev/null 2>&1
        echo "wine server running for $WINEPREFIX"
        ;;
    stop)
        wineserver -k > /dev/null 2>&1 || true
        echo "wine server stopped"
        ;;
    *)
        echo "usage: wine_server.sh start|stop BITS" >&2
        exit 2
        ;;
esac

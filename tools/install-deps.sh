#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Does nothing when every package is already present.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  unixodbc unixodbc-dev
  libsqliteodbc sqlite3 libsqlite3-dev
  zlib1g-dev # the checksums of the spool's entries
  postgresql odbc-postgresql libpq-dev
  mariadb-server mariadb-client odbc-mariadb
  patroni etcd-server python3-etcd galera-4 haproxy # the failover suites' clusters
  python3-matplotlib # the drawings of docs/PERFORMANCE.md
  rsync socat curl jq # Galera's state transfer, HAProxy's stats socket, Patroni's REST API
  qt6-base-dev qt6-translations-l10n
  fonts-wqy-microhei
  libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth imagemagick
  python3 # the link check of the guides, the test command's own helpers
  locales # sources of the decimal-comma locale that tests make with localedef
  prometheus # promtool checks the alert rules of docs/monitoring
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
SUDO=()
[ "$(id -u)" -ne 0 ] && SUDO=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

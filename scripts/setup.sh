#!/usr/bin/env bash
# Installs, with apt-get, every Debian package that building, testing and the demo need, and
# only those that are missing. Run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libpugixml-dev libcrypt-dev libmicrohttpd-dev
  apache2 apache2-dev apache2-utils openssl
  nginx nginx-dev fcgiwrap spawn-fcgi
  python3 curl wrk chromium chromium-driver haproxy
  prometheus
  dpkg-dev file lintian adduser procps ssl-cert systemd
  qt6-base-dev fonts-dejavu-core
  xvfb openbox xdotool x11-apps
  libsystemd-dev dbus-daemon python3-dbus python3-gi
  libcli11-dev bash-completion man-db
  libpam0g-dev libpam-wrapper libldap-dev slapd ldap-utils
  gettext fail2ban
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: every package is installed"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}; run this script as root to install them" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The demo and the tests start their own Apache, nginx and HAProxy; the packaged services stay off
# (also Prometheus': only its promtool is used, to check the filter's counters).
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now apache2 >/dev/null 2>&1 || true
  systemctl disable --now nginx >/dev/null 2>&1 || true
  systemctl disable --now fcgiwrap.socket fcgiwrap >/dev/null 2>&1 || true
  systemctl disable --now haproxy >/dev/null 2>&1 || true
  systemctl disable --now prometheus prometheus-node-exporter >/dev/null 2>&1 || true
  # The directory back end's tests start their own slapd.
  systemctl disable --now slapd >/dev/null 2>&1 || true
  # Only its fail2ban-regex is used, to check the sign-in service's filter against its lines.
  systemctl disable --now fail2ban >/dev/null 2>&1 || true
fi
echo "setup: done"

# Shared by the scripts: install what is missing with apt-get.
# shellcheck shell=bash

# What building velmic needs; the tests need the rest of VELMIC_PACKAGES
# (chromium opens the report's page; man, col, zsh, fish and dpkg-dev check
# the manual page, the completion scripts and the .deb), and
# each benchmark script (bench/) installs what it adds itself.
VELMIC_BUILD_PACKAGES=(cmake g++ ninja-build pkg-config libcurl4-openssl-dev zlib1g-dev libssl-dev)
VELMIC_PACKAGES=("${VELMIC_BUILD_PACKAGES[@]}"
  libgtest-dev libgmock-dev curl openssl nginx-light influxdb influxdb-client rapidjson-dev
  chromium man-db bsdextrautils zsh fish dpkg-dev)

velmic_install_missing() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  # Package scripts may start system services; the tests and the demo run
  # private instances on free loopback ports, so those are stopped again.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  local svc
  for svc in nginx influxdb; do
    $sudo service "$svc" stop >/dev/null 2>&1 || true
  done
}

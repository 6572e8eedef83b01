#!/usr/bin/env bash
# Installs, from Debian's packages, everything that building and testing lumora-tovelin needs.
# Idempotent: it installs only what is missing and refreshes the package lists only then.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # libraries
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libtomlplusplus-dev
  libsecret-1-dev libglib2.0-dev libssl-dev libsimdjson-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  gnome-keyring dbus dbus-user-session libsecret-tools xvfb xclip openssl procps
  # end-to-end logins: a real headless browser, and curl as a scripted one
  chromium curl
  # benchmarks: peak memory
  time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

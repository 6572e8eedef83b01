#!/usr/bin/env bash
# Installs, from Debian's packages, everything that building and testing lumora-tovelin needs,
# and the pinned Codex CLI from the npm registry for the Codex end-to-end tests.
# Idempotent: it installs only what is missing and refreshes the package lists only then.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # libraries
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libtomlplusplus-dev
  libsecret-1-dev libglib2.0-dev libssl-dev libsimdjson-dev
  # the fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang-19 libclang-rt-19-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  gnome-keyring dbus dbus-user-session libsecret-tools xvfb xclip openssl procps
  # end-to-end logins: a real headless browser, and curl as a scripted one
  chromium curl
  # benchmarks: peak memory
  time hyperfine
  # the Debian package (dpkg-shlibdeps) and its test: the page read with man, the bash and zsh
  # completions loaded as users' shells load them
  dpkg-dev binutils file man-db groff-base bash-completion zsh
)
# The Codex CLI runs on Node.js; a Node.js that came from elsewhere (with its own npm) is kept.
if ! command -v node >/dev/null; then packages+=(nodejs); fi
if ! command -v npm >/dev/null; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Codex CLI, pinned, in a git-ignored folder of the work tree: the end-to-end tests run this
# exact version (CMake's TOVELIN_CODEX_CLI points into it). Asking the installed program its
# version also proves that npm brought the native binary of this platform along.
codex_version=0.169.0
codex_prefix=$root/.tools/codex
codex=$codex_prefix/node_modules/.bin/codex
if [ "$("$codex" --version 2>/dev/null)" != "codex-cli $codex_version" ]; then
  echo "installing: @openai/codex@$codex_version into $codex_prefix" >&2
  mkdir -p "$codex_prefix"
  npm install --prefix "$codex_prefix" --save-exact --no-audit --no-fund --loglevel=error \
    "@openai/codex@$codex_version"
  "$codex" --version >/dev/null
fi

#!/usr/bin/env bash
# Prepares a fresh machine for building and testing korvo. Safe to run again: it installs only
# what is missing.
#
#   scripts/setup.sh        what the build and the tests need
#   scripts/setup.sh fuzz   that, and the clang with libFuzzer that `make fuzz` builds with (the
#                           standard library's <expected> needs a clang newer than 14)
set -euo pipefail
cd "$(dirname "$0")/.."

# python3-dev and python3-venv: the module builds against Python's headers, and the tools live in
# a virtual environment.
debian_packages=(g++ pkg-config libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libidn2-dev libssl-dev
                 libgtest-dev python3-dev python3-venv)
if [ "${1:-}" = fuzz ]; then
  debian_packages+=(clang-19 libclang-rt-19-dev)
fi
# The session viewer's checks in a browser (tests/python/test_session_viewer.py) need headless
# Chromium and the Markdown library of libjs-marked. They are optional: where they cannot be
# installed, set-up goes on and those tests are skipped with the reason.
browser_packages=(chromium libjs-marked)

missing_packages() {
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$package"
    fi
  done
}
mapfile -t missing < <(missing_packages "${debian_packages[@]}")
mapfile -t missing_browser < <(missing_packages "${browser_packages[@]}")
sudo_cmd=()
can_install=true
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    sudo_cmd=(sudo)
  else
    can_install=false
  fi
fi
if ((${#missing[@]})); then
  if ! $can_install; then
    echo "setup.sh installs Debian packages: run it as root, or where sudo is available" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
if ((${#missing_browser[@]})); then
  skipped="the browser checks of the session viewer will be skipped"
  if ! $can_install; then
    echo "not installing ${missing_browser[*]} (neither root nor sudo): $skipped" >&2
  else
    echo "installing: ${missing_browser[*]}"
    # Headless use needs none of the desktop packages that Chromium recommends.
    if ! { ((${#missing[@]})) || "${sudo_cmd[@]}" apt-get update -qq; } \
       || ! DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
              "${missing_browser[@]}"; then
      echo "could not install ${missing_browser[*]}: $skipped" >&2
    fi
  fi
fi

if ! python3 -c 'import sys; sys.exit(sys.version_info < (3, 11))'; then
  echo "korvo needs Python 3.11 or newer; python3 is $(python3 -V 2>&1)" >&2
  exit 1
fi
if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
if ! .venv/bin/python -c 'import pybind11, pytest, scikit_build_core, cmake, ninja' 2>/dev/null \
   || [ requirements-dev.txt -nt .venv/.requirements-installed ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  touch .venv/.requirements-installed
fi

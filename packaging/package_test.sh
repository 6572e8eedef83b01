#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh), unpacks it into a throw-away root and uses
# what it installed as a user would: the program on the system's libraries, the bash completion
# through bash-completion's own loader, the zsh completion in an interactive zsh, and the
# manual page through man. Exits non-zero at the first failed check.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

deb=${1:-$(bash "$top/scripts/package.sh")}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
dpkg-deb -x "$deb" "$root"
# Even a help request takes the configuration lock, so every run of the program gets a home of
# its own.
mkdir -m 700 "$tmp/home"
export HOME=$tmp/home
unset XDG_CONFIG_HOME CODEX_HOME
bin=$root/usr/bin/lumora-tovelin
page=$root/usr/share/man/man1/lumora-tovelin.1.gz

passed=0
ok() { passed=$((passed + 1)); echo "ok - $*"; }
fail() {
  echo "FAIL - $*" >&2
  echo "$passed passed, 1 failed"
  exit 1
}

# The options that the installed program itself lists for each command that takes any.
flag_commands=("login" "doctor" "send" "config set" "hooks codex install" "hooks codex test")
flags_of() {
  local words
  read -ra words <<<"$1"
  "$bin" "${words[@]}" -h 2>&1 >/dev/null | sed -n 's/^  -\([a-z-]*\).*/--\1/p' | sort
}

# The package holds the program, its page and its completions, owned by root, and nothing else
# (no sandbox, no test program).
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}')
expected="-rwxr-xr-x root/root ./usr/bin/lumora-tovelin
-rw-r--r-- root/root ./usr/share/bash-completion/completions/lumora-tovelin
-rw-r--r-- root/root ./usr/share/man/man1/lumora-tovelin.1.gz
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_lumora-tovelin"
[[ $contents == "$expected" ]] || fail "package contents:"$'\n'"$contents"
ok "package contents"

# Every library the program loads is on the system, and comes from a package that the
# Depends line names; every package there is installed here in a version that satisfies it,
# so the package installs on this release as it is.
libs=$(ldd "$bin")
if grep -q 'not found' <<<"$libs"; then fail "missing libraries:"$'\n'"$libs"; fi
while read -r name relation version; do
  installed=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null) || fail "$name is not installed"
  [[ -z $relation ]] || dpkg --compare-versions "$installed" "$relation" "${version%)}" ||
    fail "installed $name $installed does not satisfy $relation ${version%)}"
done < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[()]//; s/^ *//')
depends=" $(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/[,|]/ /g') "
while read -r soname; do
  path=$(awk -v s="$soname" '$1 == s {print $3}' <<<"$libs")
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null) ||
    fail "no package owns $path"
  owner=${owner%%:*}
  [[ $depends == *" $owner "* ]] || fail "Depends lacks $owner (for $soname):$depends"
done < <(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
ok "Depends: $(xargs <<<"$depends")"

# Built as Debian builds programs: position-independent, with full RELRO and the stack
# protector.
[[ $(readelf -h "$bin") =~ Type:\ +DYN ]] || fail "not position-independent"
grep -q GNU_RELRO <<<"$(readelf -lW "$bin")" || fail "no RELRO"
grep -q 'FLAGS.*NOW' <<<"$(readelf -d "$bin")" || fail "no immediate binding (full RELRO)"
grep -q __stack_chk_fail <<<"$(readelf --dyn-syms -W "$bin")" || fail "no stack protector"
ok "hardened"

# The installed program runs: its version is the package's, and a command that reads the
# settings works in an empty home.
version=$(dpkg-deb -f "$deb" Version)
line=$("$bin" version)
[[ $line =~ ^lumora-tovelin\ ${version//./\\.}\ \(commit\ [0-9a-f]{40},\ built\ [0-9T:-]+Z\)$ ]] ||
  fail "version line: $line"
status=$("$bin" auth status)
[[ $status == "Not logged in."$'\n'"Base URL: https://"* ]] || fail "auth status: $status"
ok "installed program runs: $line"

# bash: bash-completion finds the file where the package put it and loads it on first use;
# the command words complete, and each command offers exactly the options the program has.
bash_complete() {
  XDG_DATA_DIRS=$root/usr/share bash --norc -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion lumora-tovelin || exit 3
    [[ $(complete -p lumora-tovelin) == *" -F _lumora_tovelin "* ]] || exit 4
    COMP_WORDS=(lumora-tovelin "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    _lumora_tovelin
    printf "%s\n" "${COMPREPLY[@]}"' _ "$@"
}
[[ $(bash_complete s) == send ]] || fail "bash: lumora-tovelin s<TAB> gives: $(bash_complete s)"
[[ $(bash_complete hooks codex "" | sort | xargs) == "install notify stop test uninstall" ]] ||
  fail "bash: hooks codex <TAB> gives: $(bash_complete hooks codex "" | xargs)"
for command in "${flag_commands[@]}"; do
  read -ra words <<<"$command"
  got=$(bash_complete "${words[@]}" - | sort)
  [[ $got == "$(flags_of "$command")" ]] || fail "bash: $command - <TAB> gives: $(xargs <<<"$got")"
done
ok "bash completion"

# zsh: compinit picks the function up from the vendor-completions directory, and completion
# in a real interactive shell turns "lumora-tovelin s" into "lumora-tovelin send".
mkdir "$tmp/zsh"
cat >"$tmp/zsh/drive.zsh" <<'EOF'
zmodload zsh/zpty
zpty -b shell zsh -f -i
zpty -w shell "bindkey -e; PS1='> '; fpath=($1 \$fpath); autoload -U compinit; compinit -u -D"
# Complete, then print the completed words one per line, then a marker that only a finished
# command can print (the echo of the typed line shows the unexpanded form).
zpty -n -w shell $'lumora-tovelin s\t\C-aprint -rl -- \C-e\n'
zpty -w shell 'print MARK$((6*7))'
zpty -r -m shell out '*MARK42*'
zpty -d shell
print -r -- "${out//$'\r'/}"
EOF
zsh_out=$(cd "$tmp/zsh" && timeout 60 zsh -f drive.zsh "$root/usr/share/zsh/vendor-completions") ||
  fail "zsh did not finish: $zsh_out"
grep -qx send <<<"$zsh_out" || fail "zsh: lumora-tovelin s<TAB> gave:"$'\n'"$zsh_out"
ok "zsh completion"

# man: the installed page renders without a warning, its gzip header carries no name or time,
# and it documents every command word of the usage and every option of every command.
gzip -cd "$page" >"$tmp/page.1"
warnings=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null; groff -ww -man -z "$tmp/page.1" 2>&1)
[[ -z $warnings ]] || fail "man warnings:"$'\n'"$warnings"
header=$(file -b "$page")
[[ $header == "gzip compressed data, max compression"* && $header != *was* &&
  $header != *"last modified"* ]] || fail "man page compression: $header"
text=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)
usage_words=$("$bin" help | sed -n 's/^  lumora-tovelin \([^[]*\).*/\1/p' | tr '|' ' ')
for word in $usage_words $(for c in "${flag_commands[@]}"; do flags_of "$c"; done); do
  grep -qw -- "$word" <<<"$text" || fail "man page lacks $word"
done
ok "manual page"

echo "$passed passed, 0 failed"

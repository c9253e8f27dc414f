#!/usr/bin/env bash
# The project's shell (set-up, sandbox, suites, benches) checked by shellcheck at warning level.
# A warning that stays is silenced on its own line with the reason.
set -uo pipefail

: "${KIV_SOURCE_DIR:?source directory}"
cd "$KIV_SOURCE_DIR" || exit 1
command -v shellcheck >/dev/null || { echo "shellcheck is not installed (scripts/setup.sh --tests)"; exit 1; }

# Every *.sh and every file that starts with a shell's #! line, build directories left out.
mapfile -d '' files < <(
  find .ci scripts sandbox tests bench fuzz deploy -type d -name 'build*' -prune -o -type f \
    -print0 2>/dev/null |
    while IFS= read -r -d '' f; do
      case "$f" in
        *.sh) printf '%s\0' "$f" ;;
        *) head -c 64 "$f" 2>/dev/null | head -n1 | grep -qE '^#!.*(/|env )(ba)?sh\b' && printf '%s\0' "$f" ;;
      esac
    done
)
[ ${#files[@]} -gt 20 ] || { echo "found only ${#files[@]} shell files: wrong directory?"; exit 1; }
echo "checking ${#files[@]} shell files"
shellcheck -S warning -f gcc "${files[@]}"

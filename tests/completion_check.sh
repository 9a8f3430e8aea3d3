#!/usr/bin/env bash
# Sources sealora-cli's bash completion and asks it what it offers after a few command lines: on its
# own, and again with the bash-completion package's helpers loaded, as on most desktops.
set -u
completion=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/fw-1.2.zip" "$work/notes.txt"
cd "$work"
failed=0

# complete LINE: what the function offers for the last word of LINE (a trailing blank: an empty word).
complete_line() {
    # Split as bash splits: at blanks, and at ':' and '=', which become words of their own.
    local word
    COMP_WORDS=()
    for word in $(sed 's/[:=]/ & /g' <<<"$1"); do COMP_WORDS+=("$word"); done
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$1
    COMP_POINT=${#1}
    COMPREPLY=()
    _sealora_cli
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
    local got
    got=$(complete_line "$1")
    if [[ $got != "$2" ]]; then
        echo "\"$1\": expected \"$2\", got \"$got\""
        failed=1
    fi
}

cases() {
    expect "sealora-cli set-" "set-clock set-name set-threshold set-user"
    expect "sealora-cli h" "history"
    expect "sealora-cli history " "backup export list"
    expect "sealora-cli --link " "ble usb"
    expect "sealora-cli --link usb fi" "firmware"
    expect "sealora-cli --sim firmware i" "install"
    expect "sealora-cli firmware install " "fw-1.2.zip"
    expect "sealora-cli history export n" "notes.txt"
    expect "sealora-cli reports --format " "json tsv"
    expect "sealora-cli cloud status --format " "json text"
    expect "sealora-cli history list --result " "fail pass"
    expect "sealora-cli --sim-m" "--sim-model"
    expect "sealora-cli --sim-model " "SL4710 SL4711 SL4720"
    expect "sealora-cli --device /dev/ttyUSB0 set-threshold " ""
    expect "sealora-cli info " ""
    expect "sealora-cli --device C4:7F:51:12:34:56 hi" "history"
    expect "sealora-cli --device C4:7F:51:12:34:56 firmware " "check download install update"
    expect "sealora-cli --link=usb reports --max 5 --format j" "json"
    [[ $(complete -p sealora-cli) == *"-F _sealora_cli sealora-cli"* ]] || { echo "not registered for sealora-cli"; failed=1; }
}

# In subshells: the helpers of bash-completion stay out of the first run.
(source "$completion"; cases; exit $failed) || failed=1
helpers=/usr/share/bash-completion/bash_completion
if [[ -f $helpers ]]; then
    (source "$helpers"; source "$completion"; cases; exit $failed) || failed=1
else
    echo "bash-completion is not installed: checked without its helpers only"
fi

[[ $failed == 0 ]] && echo "completions are right"
exit $failed

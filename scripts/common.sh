# shellcheck shell=bash disable=SC2154
# Set-up shared by scripts/test and scripts/demo, sourced by them with $top
# naming the checkout's top folder and $script the caller.

have() { command -v "$1" >/dev/null 2>&1; }

# Installs Debian packages: as root directly, as a user through sudo when sudo
# needs no password or can ask for it on the controlling terminal. When that is not possible
# or fails, prints the command to run and ends the script.
install_packages() {
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if have sudo && { sudo -n true 2>/dev/null || { [ -t 0 ] && (: </dev/tty) 2>/dev/null; }; }; then
            sudo=(sudo)
        else
            missing_packages "$@"
        fi
    fi
    echo "$script: installing $*${sudo:+ with sudo}"
    local apt=(apt-get -y -q -o Dpkg::Use-Pty=0)
    [ ${#sudo[@]} -eq 0 ] && export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" "${apt[@]}" install --no-install-recommends "$@" ||
        { "${sudo[@]}" "${apt[@]}" update && "${sudo[@]}" "${apt[@]}" install --no-install-recommends "$@"; } ||
        missing_packages "$@"
}

missing_packages() {
    local prefix="sudo "
    [ "$(id -u)" -eq 0 ] && prefix=""
    [ -n "$prefix" ] && ! have sudo && prefix="as root: "
    echo "$script: missing Debian packages: $*. Install them with:" >&2
    echo "  ${prefix}apt-get install --no-install-recommends $*" >&2
    exit 1
}

# Run as root in a checkout that belongs to a user, the rest of the script runs
# as that user, so that every file it makes is the user's: files that earlier
# runs as root left in the given folders are given back first. Call it after
# installing packages, with the script's absolute path and its arguments after
# the folders and "--".
continue_as_checkout_owner() {
    local uid gid
    uid=$(stat -c %u "$top")
    gid=$(stat -c %g "$top")
    [ "$(id -u)" -eq 0 ] && [ "$uid" -ne 0 ] || return 0
    local folders=()
    while [ "$1" != -- ]; do
        [ -e "$1" ] && folders+=("$1")
        shift
    done
    shift
    [ ${#folders[@]} -eq 0 ] ||
        find "${folders[@]}" -xdev \( -uid 0 -o -gid 0 \) -exec chown -h "$uid:$gid" {} +
    local entry name home groups=(--clear-groups)
    if entry=$(getent passwd "$uid"); then
        name=${entry%%:*}
        home=$(echo "$entry" | cut -d: -f6)
        groups=(--init-groups)
    else
        name=$uid
        home=/tmp
    fi
    echo "$script: going on as $name, who owns this checkout"
    exec setpriv --reuid="$uid" --regid="$gid" "${groups[@]}" \
        env HOME="$home" USER="$name" LOGNAME="$name" "$@"
}

# Stops when a folder the script writes holds files of another user (left by a
# run as root before this one gave them back): the build would fail on them.
refuse_foreign_files() {
    local uid folder foreign
    uid=$(id -u)
    [ "$uid" -ne 0 ] || return 0
    for folder in "$@"; do
        [ -e "$folder" ] || continue
        foreign=$(find "$folder" -xdev ! -uid "$uid" -print -quit 2>/dev/null)
        [ -z "$foreign" ] && continue
        echo "$script: $foreign belongs to another user, so the build cannot write there." >&2
        echo "Running $script once as root gives such files back; or remove them: sudo rm -rf $folder" >&2
        exit 1
    done
}

#!/bin/sh
# The package checks proper; scripts/check-package runs this in a mount
# namespace of its own (every mount here ends with it).
#
#   check-in-root.sh <kept root> <keep folder> <package.deb>
#
# The kept root is only ever the lower layer of an overlay: installs,
# removals and purges change a throw-away upper layer. Exit status 0 when
# every check holds; each failed check prints a FAIL line.
set -eu
base=$1
keep=$2
deb=$3
name=$(basename "$deb")
work="$keep/work"
status=0

fail() {
    echo "check-package: FAIL: $*"
    status=1
}
step() { echo "check-package: $*"; }

rm -rf "$work"
mkdir -p "$work/upper" "$work/ovl" "$work/root" "$work/debs"
r="$work/root"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/ovl" "$r"
mount -t proc proc "$r/proc"
# Downloaded dependencies are kept between runs.
mount --bind "$keep/archives" "$r/var/cache/apt/archives"
cp "$deb" "$work/debs/"
deb="$work/debs/$name"
mount --bind "$work/debs" "$r/mnt"

in_root() {
    chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}
apt_in_root() { in_root timeout 600 apt-get -y -q -o Dpkg::Use-Pty=0 "$@"; }

# What the package manager keeps about packages is left out of the
# comparison, and so are the mounts made here and systemctl's run state.
file_list() {
    (cd "$r" && find . -xdev \( -path ./proc -o -path ./mnt -o -path ./var/lib/dpkg -o -path ./var/lib/apt \
        -o -path ./var/cache -o -path ./var/log/apt -o -path ./var/log/dpkg.log \
        -o -path ./var/log/alternatives.log -o -path ./run/systemd \) -prune -o -print | LC_ALL=C sort)
}

# A unit holds when systemd-analyze verify exits 0 and says nothing: it
# reports many faults (an unknown value, a missing program) only on its
# output.
verify_unit() {
    out=$(in_root systemd-analyze verify "$1" 2>&1) && [ -z "$out" ] && return 0
    printf '%s\n' "$out" | sed 's/^/    /'
    return 1
}

mode_of() { in_root stat -c %a "$1" 2>/dev/null || echo missing; }

# --- the package's contents --------------------------------------------------
step "contents of $name"
listing=$(dpkg-deb -c "$deb")
has() {
    printf '%s\n' "$listing" | awk -v m="$1" -v p="$2" '$1 == m && $6 == p { found = 1 } END { exit !found }' ||
        fail "the package has no $2 with mode $1"
}
has -rwxr-xr-x ./usr/sbin/vorlandmere-dova
has -rwxr-xr-x ./usr/sbin/vorlandmere-anv-milter
has -rwxr-xr-x ./usr/bin/vorlandmere-zivize
has -rwxr-xr-x ./usr/bin/vorlandmere-bandeja
has -rwxr-xr-x ./usr/bin/vorlandmere-anv
has -rw-r--r-- ./usr/share/applications/org.vorlandmere.anv.desktop
has -rw-r--r-- ./usr/share/icons/hicolor/256x256/apps/org.vorlandmere.anv.png
has -rw-r--r-- ./usr/lib/systemd/system/vorlandmere-dova.service
has -rw-r--r-- ./usr/lib/systemd/system/vorlandmere-anv-milter.service
has -rw-r--r-- ./usr/lib/tmpfiles.d/vorlandmere-anv.conf
has -rw-r--r-- ./etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml
has drwxr-xr-x ./etc/vorlandmere/vorlandmere-anv/rules.d/
has drwxr-xr-x ./var/lib/vorlandmere/vorlandmere-anv/signatures/
has drwx------ ./var/lib/vorlandmere/vorlandmere-anv/quarantine/
has drwxr-x--- ./var/log/vorlandmere/vorlandmere-anv/
dpkg-deb -f "$deb" Recommends | grep -qx "nftables, fonts-noto-color-emoji" ||
    fail "Recommends is not nftables and the emoji font"

# --- install -----------------------------------------------------------------
# The kept root's package lists age with the mirror; fresh ones each run.
apt_in_root update >"$work/update.log" 2>&1 || { sed 's/^/    /' "$work/update.log"; fail "apt-get update failed"; exit 1; }
before=$(file_list)
step "apt-get install ./$name"
# Depends only: a recommendation the install pulled in (ca-certificates,
# gnupg ...) stays after the purge whenever a package of the root already
# recommends it too (apt itself recommends ca-certificates), which is apt
# keeping what another package asks for, not something this one left.
if ! apt_in_root install --no-install-recommends "/mnt/$name" >"$work/install.log" 2>&1; then
    sed 's/^/    /' "$work/install.log"
    fail "apt-get install failed"
    exit 1
fi
grep -q '^Setting up lib' "$work/install.log" || fail "the install pulled no dependency"

out=$(in_root vorlandmere-dova --version 2>&1) || fail "vorlandmere-dova --version failed"
[ "$out" = "VorlandMere Antivirus $(dpkg-deb -f "$deb" Version)" ] || fail "vorlandmere-dova --version printed: $out"
out=$(in_root vorlandmere-dova --check 2>&1) || fail "vorlandmere-dova --check failed: $out"
[ "$(printf '%s\n' "$out" | wc -l)" -eq 2 ] || fail "vorlandmere-dova --check printed: $out"
printf '%s\n' "$out" | grep -q /etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml ||
    fail "vorlandmere-dova --check does not name the configuration: $out"
in_root getent group vorlandmere-mail >/dev/null || fail "no group vorlandmere-mail"
desktop=/usr/share/applications/org.vorlandmere.anv.desktop
out=$(desktop-file-validate "$r$desktop" 2>&1) || fail "$desktop does not validate: $out"
grep -qx 'Exec=vorlandmere-anv' "$r$desktop" || fail "$desktop does not start vorlandmere-anv"

for m in 700:/var/lib/vorlandmere/vorlandmere-anv/quarantine 755:/var/lib/vorlandmere/vorlandmere-anv/signatures \
    750:/var/log/vorlandmere/vorlandmere-anv 755:/etc/vorlandmere/vorlandmere-anv/rules.d \
    644:/etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml; do
    got=$(mode_of "${m#*:}")
    [ "$got" = "${m%%:*}" ] || fail "${m#*:} has mode $got, not ${m%%:*}"
done

# --- units -------------------------------------------------------------------
step "systemd-analyze verify"
for u in vorlandmere-dova vorlandmere-anv-milter; do
    verify_unit "/usr/lib/systemd/system/$u.service" || fail "$u.service does not verify"
done
# The check itself must see faults that verify reports only on its output.
mkdir -p "$r/tmp/units"
sed 's/^Type=notify$/Type=notifyy/' "$r/usr/lib/systemd/system/vorlandmere-dova.service" >"$r/tmp/units/vorlandmere-dova.service"
grep -q '^Type=notifyy$' "$r/tmp/units/vorlandmere-dova.service" || fail "no Type=notify line to spoil"
! verify_unit /tmp/units/vorlandmere-dova.service >/dev/null || fail "a unit with Type=notifyy passed the check"
sed 's|^ExecStart=/usr/sbin/vorlandmere-dova$|ExecStart=/usr/sbin/vorlandmere-nada|' \
    "$r/usr/lib/systemd/system/vorlandmere-dova.service" >"$r/tmp/units/vorlandmere-dova.service"
! verify_unit /tmp/units/vorlandmere-dova.service >/dev/null || fail "a unit with a missing program passed the check"
rm -rf "$r/tmp/units"

# --- upgrade -----------------------------------------------------------------
step "upgrade with an edited configuration"
conf=/etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml
sed -i 's/^level = "info"$/level = "debug"/' "$r$conf"
grep -q '^level = "debug"$' "$r$conf" || fail "no logging level to edit in the configuration"
rm -rf "$work/next"
dpkg-deb -R "$deb" "$work/next"
sed -i 's/^Version: .*/&+1/' "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz --build "$work/next" "$work/debs/next.deb" >/dev/null
if apt_in_root install /mnt/next.deb >"$work/upgrade.log" 2>&1; then
    grep -q '^level = "debug"$' "$r$conf" || fail "the upgrade replaced the edited configuration"
else
    sed 's/^/    /' "$work/upgrade.log"
    fail "the upgrade failed"
fi

# --- remove and purge --------------------------------------------------------
step "remove"
# An enable made where systemd does not run must not outlive the removal.
in_root systemctl --quiet enable vorlandmere-dova.service || fail "systemctl enable failed"
apt_in_root remove vorlandmere-anv >"$work/remove.log" 2>&1 || { sed 's/^/    /' "$work/remove.log"; fail "apt-get remove failed"; }
for f in /usr/sbin/vorlandmere-dova /usr/sbin/vorlandmere-anv-milter /usr/bin/vorlandmere-zivize /usr/bin/vorlandmere-bandeja \
    /usr/bin/vorlandmere-anv /usr/share/applications/org.vorlandmere.anv.desktop \
    /usr/share/icons/hicolor/256x256/apps/org.vorlandmere.anv.png \
    /usr/lib/systemd/system/vorlandmere-dova.service /usr/lib/systemd/system/vorlandmere-anv-milter.service; do
    [ ! -e "$r$f" ] || fail "$f is left after the removal"
done
left=$(find "$r/etc/systemd" -name 'vorlandmere*')
[ -z "$left" ] || fail "links left after the removal: $left"
[ -f "$r$conf" ] || fail "the removal took the configuration"

step "purge --autoremove"
apt_in_root purge --autoremove vorlandmere-anv >"$work/purge.log" 2>&1 || { sed 's/^/    /' "$work/purge.log"; fail "apt-get purge failed"; }
# apt weighs the recommendations of the packages it removes only on its next
# run: what they alone recommended goes then. A dependency that a package of
# the root merely suggests (apt suggests gnupg, which the mail filter's
# MIME library pulled in) would be kept as important; it goes too.
for _ in 1 2 3; do
    apt_in_root -o APT::AutoRemove::SuggestsImportant=false autoremove --purge >"$work/autoremove.log" 2>&1 || { sed 's/^/    /' "$work/autoremove.log"; fail "apt-get autoremove failed"; break; }
    grep -q '^Removing ' "$work/autoremove.log" || break
done
after=$(file_list)
if [ "$before" != "$after" ]; then
    fail "the purge left the root different from before the install:"
    printf '%s\n' "$before" >"$work/before.txt"
    printf '%s\n' "$after" >"$work/after.txt"
    diff "$work/before.txt" "$work/after.txt" | sed 's/^/    /' || true
fi

step "purge with a quarantined file and an event log"
apt_in_root install --no-install-recommends "/mnt/$name" >"$work/install2.log" 2>&1 || fail "the second install failed"

# The window's markup loads with what Depends brought (installed without
# recommendations above, and again here): still running when its time is up
# (124) means it got past loading; a missing QML module ends it at once with
# status 1 and the engine's complaint. It runs after the clean purge, since
# without the service it may open the quarantine itself; its home and run
# folder go with it.
window() {
    in_root sh -c 'mkdir -p -m 0700 /tmp/window/run &&
        HOME=/tmp/window XDG_RUNTIME_DIR=/tmp/window/run QT_QPA_PLATFORM=offscreen timeout 5 vorlandmere-anv' \
        >"$work/window.log" 2>&1
}
step "the window starts"
window && rc=0 || rc=$?
[ "$rc" -eq 124 ] || { sed 's/^/    /' "$work/window.log"; fail "vorlandmere-anv ended with $rc instead of running"; }
layouts=/usr/lib/x86_64-linux-gnu/qt6/qml/QtQuick/Layouts
if [ -d "$r$layouts" ]; then
    mv "$r$layouts" "$r$layouts.away"
    window && rc=0 || rc=$?
    mv "$r$layouts.away" "$r$layouts"
    [ "$rc" -eq 1 ] && grep -q 'QtQuick.Layouts' "$work/window.log" ||
        fail "a window without the Layouts module ended with $rc and said: $(cat "$work/window.log")"
else
    fail "no $layouts in the root"
fi
rm -rf "$r/tmp/window"
q=/var/lib/vorlandmere/vorlandmere-anv/quarantine
l=/var/log/vorlandmere/vorlandmere-anv
printf 'x' >"$r$q/0123.bin"
printf 'k' >"$r$q/quarantine.key"
printf '{}\n' >"$r$l/events.jsonl"
apt_in_root purge vorlandmere-anv >"$work/purge2.log" 2>&1 || fail "the second purge failed"
for f in "$q/0123.bin" "$q/quarantine.key" "$l/events.jsonl"; do
    [ -f "$r$f" ] || fail "the purge took $f"
done
grep -q "kept $q: it still holds quarantined files" "$work/purge2.log" || fail "the purge did not say why it kept $q"
grep -q "kept $l: it still holds the event log" "$work/purge2.log" || fail "the purge did not say why it kept $l"
[ ! -e "$r/var/lib/vorlandmere/vorlandmere-anv/signatures" ] || fail "the purge left the signatures folder"
[ ! -e "$r/etc/vorlandmere" ] || fail "the purge left /etc/vorlandmere"

if [ "$status" -eq 0 ]; then
    step "all checks hold"
fi
exit $status

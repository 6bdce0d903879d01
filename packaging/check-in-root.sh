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
has -rw-r--r-- ./usr/share/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml
# The programs rewrite the configuration: as a conffile, every upgrade with a
# new default would stop at dpkg's question.
! printf '%s\n' "$listing" | awk '{ print $6 }' | grep -q '^\./etc/vorlandmere/vorlandmere-anv/vorlandmere-anv\.toml$' ||
    fail "the package ships the configuration file under /etc"
! dpkg-deb -I "$deb" conffiles >/dev/null 2>&1 || fail "the package has conffiles: $(dpkg-deb -I "$deb" conffiles)"
has drwxr-xr-x ./etc/vorlandmere/vorlandmere-anv/rules.d/
has drwxr-xr-x ./var/lib/vorlandmere/vorlandmere-anv/signatures/
has drwx------ ./var/lib/vorlandmere/vorlandmere-anv/quarantine/
has drwxr-x--- ./var/log/vorlandmere/vorlandmere-anv/
dpkg-deb -f "$deb" Recommends | grep -qx "nftables, fonts-noto-color-emoji, fonts-noto-core, fonts-noto-cjk" ||
    fail "Recommends is not nftables and the fonts of every catalog's script"
for f in ./usr/share/doc/vorlandmere-anv/copyright ./usr/share/doc/vorlandmere-anv/changelog.gz \
    ./usr/share/man/man8/vorlandmere-dova.8.gz ./usr/share/man/man8/vorlandmere-anv-milter.8.gz \
    ./usr/share/man/man1/vorlandmere-zivize.1.gz ./usr/share/man/man1/vorlandmere-anv.1.gz \
    ./usr/share/man/man1/vorlandmere-bandeja.1.gz ./usr/share/man/es/man1/vorlandmere-zivize.1.gz \
    ./usr/share/man/es/man8/vorlandmere-dova.8.gz; do
    has -rw-r--r-- "$f"
done

# Debian's hardening on every program: stack protector, fortified libc
# calls, full RELRO with immediate binding, position independence.
step "hardening"
rm -rf "$work/contents"
dpkg-deb -x "$deb" "$work/contents"
for p in usr/sbin/vorlandmere-dova usr/sbin/vorlandmere-anv-milter usr/bin/vorlandmere-zivize \
    usr/bin/vorlandmere-anv usr/bin/vorlandmere-bandeja; do
    f="$work/contents/$p"
    dyn=$(readelf -d -W "$f" 2>/dev/null)
    printf '%s\n' "$dyn" | grep -q '(FLAGS).*BIND_NOW' || fail "$p is not linked with -z now"
    printf '%s\n' "$dyn" | grep -q '(FLAGS_1).*PIE' || fail "$p is not a position-independent executable"
    readelf -l -W "$f" | grep -q GNU_RELRO || fail "$p has no RELRO segment"
    syms=$(nm -D "$f" 2>/dev/null)
    printf '%s\n' "$syms" | grep -q ' U __stack_chk_fail' || fail "$p is built without the stack protector"
    printf '%s\n' "$syms" | grep -Eq ' U __[a-z_]+_chk(@|$)' || fail "$p is built without _FORTIFY_SOURCE"
done
rm -rf "$work/contents"
out=$(lintian -I --tags hardening-no-bindnow,hardening-no-fortify-functions,hardening-no-relro,hardening-no-pie "$deb" 2>&1 |
    grep -v '^running with root privileges is not recommended!$' || true)
[ -z "$out" ] || { printf '%s\n' "$out" | sed 's/^/    /'; fail "lintian finds programs without hardening"; }

# lintian on the package: nothing but what its overrides name, each with
# its reason.
step "lintian"
# (lintian's own note that it runs as root is no finding)
if out=$(lintian --fail-on error,warning "$deb" 2>&1); then
    out=$(printf '%s\n' "$out" | grep -v '^running with root privileges is not recommended!$' || true)
    [ -z "$out" ] || { printf '%s\n' "$out" | sed 's/^/    /'; fail "lintian reports the package"; }
else
    printf '%s\n' "$out" | sed 's/^/    /'
    fail "lintian reports the package"
fi

# --- install -----------------------------------------------------------------
# The kept root's package lists age with the mirror; fresh ones each run.
apt_in_root update >"$work/update.log" 2>&1 || { sed 's/^/    /' "$work/update.log"; fail "apt-get update failed"; exit 1; }
# The manual pages are read with man, which a minimal root lacks.
apt_in_root install --no-install-recommends man-db >"$work/man-db.log" 2>&1 ||
    { sed 's/^/    /' "$work/man-db.log"; fail "apt-get install man-db failed"; exit 1; }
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
# Its two lines on standard output; a fresh install has no signatures yet,
# which the engine's warning on standard error says.
out=$(in_root vorlandmere-dova --check 2>"$work/check.err") || fail "vorlandmere-dova --check failed: $out $(cat "$work/check.err")"
[ "$(printf '%s\n' "$out" | wc -l)" -eq 2 ] || fail "vorlandmere-dova --check printed: $out"
printf '%s\n' "$out" | grep -q /etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml ||
    fail "vorlandmere-dova --check does not name the configuration: $out"
in_root getent group vorlandmere-mail >/dev/null || fail "no group vorlandmere-mail"
out=$(in_root man -P cat vorlandmere-zivize 2>&1) && printf '%s\n' "$out" | grep -q '^NAME' ||
    fail "man vorlandmere-zivize shows no page: $out"
out=$(in_root man -P cat 8 vorlandmere-dova 2>&1) && printf '%s\n' "$out" | grep -q -- '--check' ||
    fail "man 8 vorlandmere-dova shows no page: $out"
out=$(in_root man -L es -P cat vorlandmere-zivize 2>&1) && printf '%s\n' "$out" | grep -q '^NOMBRE' ||
    fail "man -L es vorlandmere-zivize shows no Spanish page: $out"
# Every page, in both languages, goes down to the options of the deepest
# commands and ends with the exit statuses, the files and the related
# pages; its description is more than the line under NAME.
for page in 1:vorlandmere-zivize 8:vorlandmere-dova 8:vorlandmere-anv-milter 1:vorlandmere-anv 1:vorlandmere-bandeja; do
    for lang in en es; do
        if [ $lang = en ]; then want='EXIT STATUS|FILES|SEE ALSO'; opt=; else want='ESTADO DE SALIDA|ARCHIVOS|VÉASE TAMBIÉN'; opt="-L es"; fi
        # shellcheck disable=SC2086
        text=$(in_root env MANWIDTH=200 man $opt -P cat "${page%%:*}" "${page#*:}" 2>&1) || { fail "man $opt ${page#*:}: $text"; continue; }
        missing=$(printf '%s\n' "$want" | tr '|' '\n' | while read -r h; do printf '%s\n' "$text" | grep -qx "$h" || echo "$h"; done)
        [ -z "$missing" ] || fail "man $opt ${page#*:} has no $(echo $missing)"
        about=$(printf '%s\n' "$text" | awk 'f && NF { sub(/^ +/, ""); print; exit } /^(NAME|NOMBRE)$/ { f = 1 }' | sed 's/^[^ ]* - //')
        first=$(printf '%s\n' "$text" | awk 'f && NF { sub(/^ +/, ""); print; exit } /^(DESCRIPTION|DESCRIPCIÓN)$/ { f = 1 }')
        [ "$about" != "$first" ] || fail "man $opt ${page#*:}: the description repeats the name line"
    done
done
text=$(in_root env MANWIDTH=200 man -P cat vorlandmere-zivize 2>&1)
for want in 'cuarentena restaurar' '--destino <DESTINATION>' '--sobrescribir' '--excepcion' 'firewall permitir-temporal' \
    '--horas <HOURS>' 'config establecer' 'firewall reglas agregar'; do
    printf '%s\n' "$text" | grep -q -- "$want" || fail "man vorlandmere-zivize does not show $want"
done
# Installed where systemd does not run (this chroot): enabled all the same.
[ -L "$r/etc/systemd/system/multi-user.target.wants/vorlandmere-dova.service" ] ||
    fail "the install did not enable vorlandmere-dova.service"
[ ! -e "$r/etc/systemd/system/multi-user.target.wants/vorlandmere-anv-milter.service" ] ||
    fail "the install enabled the mail filter"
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
# systemd's own rating of each unit's sandbox: the mail filter, which only
# reads signatures and serves a socket, is closed in; the service keeps
# what watching and acting on the whole system needs (its unit says why).
for u in vorlandmere-dova:5.7 vorlandmere-anv-milter:2.5; do
    score=$(in_root systemd-analyze security --offline=yes --no-pager "/usr/lib/systemd/system/${u%%:*}.service" 2>&1 |
        sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
    [ -n "$score" ] && awk -v s="$score" -v m="${u#*:}" 'BEGIN { exit !(s <= m) }' ||
        fail "systemd-analyze security rates ${u%%:*}.service ${score:-(none)}, above ${u#*:}"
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
# An unattended upgrade to a release whose defaults differ, after the
# programs rewrote the file: apt with no terminal and nothing on its input
# completes, and the administrator's value stays.
step "upgrade after the command line rewrote the configuration"
conf=/etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml
defaults=/usr/share/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml
set_debug() {
    in_root vorlandmere-zivize --sin-daemon config establecer logging.level debug >"$work/establecer.log" 2>&1 ||
        { sed 's/^/    /' "$work/establecer.log"; fail "config establecer failed"; }
    grep -q '^level = "debug"$' "$r$conf" || fail "config establecer did not write the logging level"
}
# repack <out.deb> <version suffix> [conffile]: the package once more, its
# defaults changed by one comment line; with "conffile", laid out as the
# releases that shipped the file as a dpkg conffile.
repack() {
    rm -rf "$work/repack"
    dpkg-deb -R "$deb" "$work/repack"
    sed -i "s/^Version: .*/&$2/" "$work/repack/DEBIAN/control"
    echo "# $2" >>"$work/repack$defaults"
    if [ "${3:-}" = conffile ]; then
        install -d "$work/repack${conf%/*}"
        mv "$work/repack$defaults" "$work/repack$conf"
        echo "$conf" >"$work/repack/DEBIAN/conffiles"
    fi
    dpkg-deb --root-owner-group -Zxz --build "$work/repack" "$1" >/dev/null
    rm -rf "$work/repack"
}
# upgrade_to <deb in /mnt> <log>: apt with no input; the package must end
# configured and the edited value kept.
upgrade_to() {
    if in_root timeout 600 apt-get -y -q -o Dpkg::Use-Pty=0 install --allow-downgrades "/mnt/$1" </dev/null >"$work/$2" 2>&1; then
        grep -q '^level = "debug"$' "$r$conf" || fail "the upgrade to $1 replaced the edited configuration"
        [ "$(in_root dpkg-query -W -f '${db:Status-Status}' vorlandmere-anv)" = installed ] ||
            fail "the upgrade to $1 left the package $(in_root dpkg-query -W -f '${db:Status-Status}' vorlandmere-anv)"
    else
        sed 's/^/    /' "$work/$2"
        fail "the upgrade to $1 failed"
    fi
}
set_debug
repack "$work/debs/next.deb" +1
upgrade_to next.deb upgrade.log

# --- remove and purge --------------------------------------------------------
step "remove"
apt_in_root remove vorlandmere-anv >"$work/remove.log" 2>&1 || { sed 's/^/    /' "$work/remove.log"; fail "apt-get remove failed"; }
for f in /usr/sbin/vorlandmere-dova /usr/sbin/vorlandmere-anv-milter /usr/bin/vorlandmere-zivize /usr/bin/vorlandmere-bandeja \
    /usr/bin/vorlandmere-anv /usr/share/applications/org.vorlandmere.anv.desktop \
    /usr/share/icons/hicolor/256x256/apps/org.vorlandmere.anv.png \
    /usr/lib/systemd/system/vorlandmere-dova.service /usr/lib/systemd/system/vorlandmere-anv-milter.service; do
    [ ! -e "$r$f" ] || fail "$f is left after the removal"
done
# Removed but not purged, the units stay masked (the Debian way: their
# enable state waits for a reinstall); the purge takes every link.
[ "$(readlink "$r/etc/systemd/system/vorlandmere-dova.service")" = /dev/null ] ||
    fail "vorlandmere-dova.service is not masked after the removal"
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

left=$(find "$r/etc/systemd" "$r/var/lib/systemd" -name 'vorlandmere*')
[ -z "$left" ] || fail "links left after the purge: $left"

# From a release that shipped the file as a conffile: the upgrade takes it
# over as it is, without a question.
step "upgrade from a release with the configuration as a conffile"
repack "$work/debs/prev.deb" "~prev" conffile
apt_in_root install --no-install-recommends /mnt/prev.deb >"$work/install2.log" 2>&1 || fail "the install of the conffile release failed"
set_debug
upgrade_to "$name" upgrade-prev.log

step "purge with a quarantined file and an event log"

# --- booted under systemd ----------------------------------------------------
# The root installed without a running systemd, now booted with it (private
# network, bounded in time). A check unit inside records what systemctl and
# the journal say, then powers the container off. With a configuration that
# leaves out what a container refuses, the service is enabled, active,
# reloads and stops; with the default one (fanotify is refused under the
# container's seccomp filter) the unit ends failed without a restart loop,
# and the journal names the setting.
step "booted with systemd-nspawn"
cp "$r$conf" "$r/root/default.toml"
cat >"$r$conf" <<'CONF'
[realtime]
enabled = false
[sensors]
enabled = false
[updates]
enabled = false
[rootkit]
enabled = false
[mail]
enabled = true
CONF
cat >"$r/root/boot-check" <<'CHECK'
#!/bin/sh
exec >/root/boot-check.log 2>&1
u=vorlandmere-dova.service
settle() {
    i=0
    while [ $i -lt 60 ]; do
        s=$(systemctl is-active $u)
        case "$s" in activating | reloading | deactivating) ;; *) break ;; esac
        sleep 1
        i=$((i + 1))
    done
}
echo "enabled=$(systemctl is-enabled $u)"
settle
echo "active=$(systemctl is-active $u)"
systemctl reload $u && echo "reload=ok" || echo "reload=failed"
settle
echo "after_reload=$(systemctl is-active $u)"
systemctl stop $u
echo "after_stop=$(systemctl is-active $u)"
# The mail filter in its sandbox: starts, makes its socket for the mail
# server's group, reloads and stops.
m=vorlandmere-anv-milter.service
systemctl start $m
i=0
while [ $i -lt 60 ] && ! [ -S /run/vorlandmere-anv/milter.sock ] && [ "$(systemctl is-active $m)" = active ]; do
    sleep 1
    i=$((i + 1))
done
echo "milter=$(systemctl is-active $m)"
echo "milter_socket=$(stat -c '%F %a %U:%G' /run/vorlandmere-anv/milter.sock 2>&1)"
systemctl reload $m && echo "milter_reload=ok" || echo "milter_reload=failed"
sleep 1
echo "milter_after_reload=$(systemctl is-active $m)"
systemctl stop $m
journalctl -u $m --no-pager -o cat | sed 's/^/milter journal: /'
# An nft that never answers: the start spends one budget on the firewall
# and comes up with it marked failed, well inside the unit's start limit,
# with no restart.
cp /etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml /root/booted.toml
printf '[firewall]\nenabled = true\n' >>/etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml
[ ! -e /usr/sbin/nft ] || mv /usr/sbin/nft /usr/sbin/nft.real
printf '#!/bin/sh\nexec sleep 600\n' >/usr/sbin/nft
chmod 0755 /usr/sbin/nft
systemctl reset-failed $u
t0=$(date +%s)
systemctl start $u && echo "hung_start=ok" || echo "hung_start=failed"
echo "hung_secs=$(($(date +%s) - t0))"
echo "hung_active=$(systemctl is-active $u)"
echo "hung_restarts=$(systemctl show -p NRestarts --value $u)"
# The stop (and the restore after it) finds no nft to wait for.
rm -f /usr/sbin/nft
pkill -x sleep || true
systemctl stop $u
[ ! -e /usr/sbin/nft.real ] || mv /usr/sbin/nft.real /usr/sbin/nft
cp /root/booted.toml /etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml
cp /root/default.toml /etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml
systemctl reset-failed $u
systemctl start $u
i=0
while [ $i -lt 90 ] && ! systemctl --quiet is-failed $u; do
    sleep 1
    i=$((i + 1))
done
echo "default_failed=$(systemctl is-failed $u)"
echo "restarts=$(systemctl show -p NRestarts --value $u)"
echo "burst=$(systemctl show -p StartLimitBurst --value $u)"
journalctl -u $u --no-pager -o cat | sed 's/^/journal: /'
systemctl status $u --no-pager 2>&1 | sed 's/^/status: /'
echo "end"
systemctl poweroff
CHECK
chmod 0755 "$r/root/boot-check"
cat >"$r/etc/systemd/system/vorlandmere-boot-check.service" <<'UNIT'
[Unit]
Description=Package check inside the booted root
After=multi-user.target vorlandmere-dova.service
[Service]
Type=oneshot
ExecStart=/root/boot-check
[Install]
WantedBy=multi-user.target
UNIT
ln -sf /etc/systemd/system/vorlandmere-boot-check.service "$r/etc/systemd/system/multi-user.target.wants/vorlandmere-boot-check.service"
# systemd-nspawn mounts its own /proc; the check's mounts in the root wait.
umount "$r/proc" "$r/mnt" "$r/var/cache/apt/archives"
# Where the host does not run systemd there is no bus to register with nor a
# scope to move into, and /run may lie on a disk, which nspawn will not clean
# its propagation folder from: a tmpfs of this namespace serves.
mkdir -p /run/systemd/nspawn
mount -t tmpfs tmpfs /run/systemd/nspawn
timeout 300 systemd-nspawn -q -D "$r" -b --private-network --register=no --keep-unit >"$work/boot.log" 2>&1 && rc=0 || rc=$?
mount -t proc proc "$r/proc"
mount --bind "$keep/archives" "$r/var/cache/apt/archives"
mount --bind "$work/debs" "$r/mnt"
got() { sed -n "s/^$1=//p" "$r/root/boot-check.log" 2>/dev/null; }
if [ "$rc" -ne 0 ] || ! grep -qx end "$r/root/boot-check.log" 2>/dev/null; then
    tail -40 "$work/boot.log" | sed 's/^/    /'
    sed 's/^/    /' "$r/root/boot-check.log" 2>/dev/null || true
    fail "the booted root did not run its check to the end (systemd-nspawn ended with $rc)"
else
    [ "$(got enabled)" = enabled ] || fail "booted: vorlandmere-dova is $(got enabled), not enabled"
    [ "$(got active)" = active ] || fail "booted: vorlandmere-dova is $(got active), not active"
    [ "$(got reload)" = ok ] && [ "$(got after_reload)" = active ] || fail "booted: the reload left it $(got after_reload)"
    [ "$(got after_stop)" = inactive ] || fail "booted: the stop left it $(got after_stop)"
    [ "$(got milter)" = active ] || fail "booted: the mail filter is $(got milter), not active"
    [ "$(got hung_start)" = ok ] && [ "$(got hung_active)" = active ] && [ "$(got hung_secs)" -lt 60 ] &&
        [ "$(got hung_restarts)" = 0 ] ||
        fail "booted with an nft that hangs: start $(got hung_start) after $(got hung_secs) s, $(got hung_active), $(got hung_restarts) restarts"
    [ "$(got milter_socket)" = "socket 660 root:vorlandmere-mail" ] || fail "booted: the mail filter's socket: $(got milter_socket)"
    [ "$(got milter_reload)" = ok ] && [ "$(got milter_after_reload)" = active ] ||
        fail "booted: the mail filter's reload left it $(got milter_after_reload)"
    [ "$(got default_failed)" = failed ] || fail "booted with the default configuration: $(got default_failed), not failed"
    [ "$(got restarts)" -lt "$(got burst)" ] || fail "booted: $(got restarts) restarts, not below the burst $(got burst)"
    grep -q '^journal: .*realtime\.enabled' "$r/root/boot-check.log" || fail "booted: the journal does not name realtime.enabled"
    grep -q '^status: .*status=77' "$r/root/boot-check.log" || fail "booted: systemctl status does not show the refusal's status"
    # The failed start's own lines: those after the last "Starting".
    last_start=$(awk '/^journal: Starting vorlandmere-dova.service/ { n = NR } END { print n + 0 }' "$r/root/boot-check.log")
    ! awk -v from="$last_start" 'NR > from' "$r/root/boot-check.log" | grep -q '^journal: .*servicio de protección iniciado' ||
        fail "booted: a start that failed logged that the service started"
    if [ "$status" -ne 0 ]; then sed 's/^/    /' "$r/root/boot-check.log"; fi
fi
rm -f "$r/etc/systemd/system/vorlandmere-boot-check.service" "$r/etc/systemd/system/multi-user.target.wants/vorlandmere-boot-check.service" \
    "$r/root/boot-check" "$r/root/boot-check.log"
mv "$r/root/default.toml" "$r$conf"

# The service ran: it made the quarantine's key and an empty event log.
# Neither holds anything worth keeping, so the purge leaves nothing.
step "purge after a run"
apt_in_root purge vorlandmere-anv >"$work/purge-run.log" 2>&1 || { sed 's/^/    /' "$work/purge-run.log"; fail "the purge after a run failed"; }
for d in /etc/vorlandmere /var/lib/vorlandmere /var/log/vorlandmere /run/vorlandmere-anv; do
    [ ! -e "$r$d" ] || fail "the purge after a run left $d: $(cd "$r" && find ".$d" | tr '\n' ' ')"
done
! grep -q 'kept' "$work/purge-run.log" || fail "the purge after a run kept: $(grep kept "$work/purge-run.log")"
apt_in_root install --no-install-recommends "/mnt/$name" >"$work/install3.log" 2>&1 || fail "the third install failed"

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

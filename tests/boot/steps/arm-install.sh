# The emulated machine's install boot, before it ever boots under systemd
# (arm-guest/kvs-boot-check runs it, MNT the results disk): the package
# there installed with apt and nothing else (it enables its unit and ships
# /etc/kestrune itself), the harness and its unit, which reads the steps
# from each boot's results disk and writes the results back to it, as
# boot-suite --shell's root shell does.
set -u
mnt=$1
out=$mnt/results/install
. /usr/lib/kvs-boot/image-names
mkdir -p "$out"
{
	apt-get install -y --no-install-recommends "$mnt"/*.deb
	echo "apt-get exited $?"
} >"$out/apt.log" 2>&1

cd "$mnt/files"
find . -type f | while read -r path; do
	mkdir -p "/${path%/*}"
	cp "$path" "/$path"
done
chmod 0755 /usr/lib/kvs-boot/*
. /usr/lib/kvs-boot/names
mkdir -p /etc/kvs-boot
echo ". $KVS_RESULTS_MOUNT/steps" >/etc/kvs-boot/steps
for unit in kvs-boot-harness kvs-boot-shell; do
	mkdir -p "/etc/systemd/system/$unit.service.d"
	cat >"/etc/systemd/system/$unit.service.d/results-disk.conf" <<UNIT
[Service]
Environment=KVS_BOOT_RESULTS=$KVS_RESULTS_MOUNT/results
ExecStartPre=/bin/mount LABEL=$KVS_RESULTS_LABEL $KVS_RESULTS_MOUNT
UNIT
done

systemctl is-enabled "$KVS_UNIT" >"$out/is-enabled" 2>&1
echo done >"$out/done"

# Cross-builds for the device, a 32-bit ARM glibc system, with Debian's armhf
# cross toolchain (crossbuild-essential-armhf) against the armhf libraries of
# a multiarch host (dpkg --add-architecture armhf; libglib2.0-dev:armhf,
# libgtest-dev:armhf):
#
#   cmake -S . -B build/armhf -G Ninja --toolchain cmake/armhf-linux-gnueabihf.cmake
#
# Test programs, and the command under the end-to-end tests, run on this
# machine under Debian's qemu-user.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# The triplet's pkg-config reads the armhf .pc files (and the architecture-
# independent ones, such as systemd's) instead of the build machine's.
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for armhf")

# -L makes qemu take the ARM dynamic loader from the cross toolchain's tree.
# That loader must find the libc of its own build, which the tree holds too:
# the multiarch libc6:armhf that the armhf libraries pull in can be a newer
# point release, and a loader and libc of different builds do not mix (a
# forked child crashes). The other armhf libraries come from the multiarch
# directories, as on the device.
set(KVS_QEMU_ARM qemu-arm -L /usr/${CMAKE_LIBRARY_ARCHITECTURE}
    -E LD_LIBRARY_PATH=/usr/${CMAKE_LIBRARY_ARCHITECTURE}/lib)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KVS_QEMU_ARM})
# The end-to-end tests start the command under test through the same
# emulator (tests/e2e/CMakeLists.txt).

# The hardening every Debian package gets from dpkg-buildflags with
# hardening=+all, in one place: the command parses a file the local
# administrator edits, as root. Linked by the product's library, so the
# command and every test program built on it carry the same flags.
#
# -fcf-protection exists on x86 only (an error for ARM). Stack-clash
# protection is asked for on both; Debian 12's hardening-check cannot see it
# in GCC 12's probes, and says "unknown" whatever the build does.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_library(kvs_hardening INTERFACE)
target_compile_options(kvs_hardening INTERFACE
  -fstack-protector-strong -fstack-clash-protection
  -Wformat -Werror=format-security
  $<$<BOOL:${KVS_CF_PROTECTION}>:-fcf-protection>)
# _FORTIFY_SOURCE needs the optimiser, and glibc warns without it.
target_compile_definitions(kvs_hardening INTERFACE
  $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
target_link_options(kvs_hardening INTERFACE -Wl,-z,relro -Wl,-z,now)

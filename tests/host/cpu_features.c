// Prints which vector extensions the aarch64 processor it runs on reports ("neon sve",
// "neon no-sve", ...): scripts/test-arm64 checks with it that qemu-user honours QEMU_CPU.
#include <asm/hwcap.h>
#include <stdio.h>
#include <sys/auxv.h>

int main(void) {
  const unsigned long hwcap = getauxval(AT_HWCAP);
  printf("%s %s\n", (hwcap & HWCAP_ASIMD) ? "neon" : "no-neon",
         (hwcap & HWCAP_SVE) ? "sve" : "no-sve");
  return 0;
}

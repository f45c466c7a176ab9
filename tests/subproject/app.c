/* The parent project's program: lumiscope reached through the target lumiscope::lumiscope. */
#include <lumiscope.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  if (test(21) != 42) {
    fprintf(stderr, "app: test(21) is %d\n", (int)test(21));
    return 1;
  }
  /* The header's version macros are those of the project() that built the library. */
  if (LUMISCOPE_VERSION_MAJOR != EXPECTED_MAJOR || LUMISCOPE_VERSION_MINOR != EXPECTED_MINOR ||
      LUMISCOPE_VERSION_PATCH != EXPECTED_PATCH ||
      strcmp(LUMISCOPE_VERSION, EXPECTED_VERSION) != 0) {
    fprintf(stderr, "app: the header says %d.%d.%d (\"%s\"), the project %s\n",
            LUMISCOPE_VERSION_MAJOR, LUMISCOPE_VERSION_MINOR, LUMISCOPE_VERSION_PATCH,
            LUMISCOPE_VERSION, EXPECTED_VERSION);
    return 1;
  }
  /* The library's own answer at run time is that version too. */
  const unsigned expected = EXPECTED_MAJOR * 10000 + EXPECTED_MINOR * 100 + EXPECTED_PATCH;
  if (lumiscope_version() != expected || LUMISCOPE_VERSION_NUMBER != expected ||
      strcmp(lumiscope_version_string(), EXPECTED_VERSION) != 0) {
    fprintf(stderr, "app: the library says %u (\"%s\"), the header %d, the project %s\n",
            lumiscope_version(), lumiscope_version_string(), LUMISCOPE_VERSION_NUMBER,
            EXPECTED_VERSION);
    return 1;
  }
  printf("test(21) = 42, lumiscope %s\n", LUMISCOPE_VERSION);
  return 0;
}

/* A program outside the project, built against an installed lumiscope. */
#include <lumiscope.h>
#include <stdio.h>

/* Checks one known value, loads and frees the cascade named by argv[1], then requires a load from
   a missing path to fail; exits with 2 on wrong usage, 1 on a failed check. */
int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: consumer CASCADE\n");
    return 2;
  }
  char message[512];
  if (test(21) != 42) {
    fprintf(stderr, "consumer: test(21) is %d\n", (int)test(21));
    return 1;
  }
  HaarClassifier *cascade = lumiscope_classifier_load(argv[1], message, sizeof message);
  if (cascade == NULL) {
    fprintf(stderr, "consumer: %s\n", message);
    return 1;
  }
  lumiscope_classifier_free(cascade);
  /* The message is examined only after the load has returned NULL, since a refusal must also
     explain itself. */
  if (lumiscope_classifier_load("/nonexistent/cascade.xml", message, sizeof message) != NULL ||
      message[0] == '\0') {
    fprintf(stderr, "consumer: a missing cascade was not refused with a message\n");
    return 1;
  }
  printf("test(21) = 42, cascade loaded\n");
  return 0;
}

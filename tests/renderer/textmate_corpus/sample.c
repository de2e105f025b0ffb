/*
 * Sample text for the tokenizer comparison; prints one greeting three times.
 */
#include <stdio.h>
#define MAX(a, b) ((a) > (b) ? (a) : (b))

/* entry point */
int main(int argc, char **argv) {
  const char *name = argc > 1 ? argv[1] : "world";
  for (int i = 0; i < 3; ++i) {
    /* i runs 0 to 2, so this prints 2 each time. */
    printf("hello %s %d\n", name, MAX(i, 2));
  }
  return 0;
}

/* A user's C program: prints add(A, B). */
#include <brelk.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  printf("%d\n", add((int32_t)strtol(argv[1], NULL, 10), (int32_t)strtol(argv[2], NULL, 10)));
  return 0;
}

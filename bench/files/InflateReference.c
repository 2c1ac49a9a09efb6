/* inflate_reference <zlib.bin> <seconds>: zlib's own inflate, in C, over every
   stream of the file (each a 4-byte little-endian length, then the stream),
   again and again for at least the given time. The reference beside the
   library's chunk decode. Prints "key value" lines; bytes_per_round is what one
   pass inflated, for the caller to check. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: inflate_reference <zlib.bin> <seconds>\n");
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (in == NULL) return 1;
  fseek(in, 0, SEEK_END);
  long size = ftell(in);
  fseek(in, 0, SEEK_SET);
  unsigned char* data = malloc((size_t)size);
  if (data == NULL || fread(data, 1, (size_t)size, in) != (size_t)size) return 1;
  fclose(in);

  const uLong capacity = 4u << 20;
  unsigned char* out = malloc(capacity);
  if (out == NULL) return 1;
  double seconds = atof(argv[2]);
  uint64_t total = 0, perRound = 0, rounds = 0;
  double start = Now(), elapsed = 0;
  do {
    uint64_t round = 0;
    for (long at = 0; at + 4 <= size;) {
      uint32_t length = (uint32_t)data[at] | (uint32_t)data[at + 1] << 8 | (uint32_t)data[at + 2] << 16 |
                        (uint32_t)data[at + 3] << 24;
      at += 4;
      if ((long)length > size - at) return 1;
      uLongf produced = capacity;
      if (uncompress(out, &produced, data + at, length) != Z_OK) return 1;
      round += produced;
      at += (long)length;
    }
    perRound = round;
    total += round;
    ++rounds;
    elapsed = Now() - start;
  } while (elapsed < seconds);
  printf("inflate_MBps %.1f\n", (double)total / elapsed / 1e6);
  printf("bytes_per_round %llu\n", (unsigned long long)perRound);
  printf("rounds %llu\n", (unsigned long long)rounds);
  free(out);
  free(data);
  return 0;
}

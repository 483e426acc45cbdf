/* What one writer's commits can reach on a disk: COUNT times one pwrite of BYTES, each
 * behind the one before in a preallocated file (wrapping at its end), then fdatasync,
 * the way a write-ahead log's commit appends its frames and syncs them. The file is
 * written whole and synced before the first commit, so that no commit pays for
 * allocating blocks. Prints one line of figures, the latencies of the fdatasync calls in
 * microseconds; exits 1 if a call fails.
 *   commit_probe FILE BYTES COUNT */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { file_bytes = 16 << 20, max_bytes = 4 << 20 };

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static int fail(const char* what) {
  perror(what);
  return 1;
}

int main(int argc, char** argv) {
  long bytes = argc == 4 ? atol(argv[2]) : 0;
  int count = argc == 4 ? atoi(argv[3]) : 0;
  if (bytes <= 0 || bytes > max_bytes || count <= 0) {
    fprintf(stderr, "usage: commit_probe FILE BYTES COUNT (BYTES at most %d)\n", max_bytes);
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail("commit_probe: open");
  }
  char* block = calloc(1, file_bytes);
  if (block == NULL) {
    return fail("commit_probe: calloc");
  }
  if (pwrite(fd, block, file_bytes, 0) != file_bytes || fsync(fd) != 0) {
    return fail("commit_probe: preallocating");
  }
  memset(block, 'c', (size_t)bytes);
  double* latency = calloc((size_t)count, sizeof *latency);
  if (latency == NULL) {
    return fail("commit_probe: calloc");
  }
  off_t at = 0;
  double start = now();
  for (int k = 0; k < count; ++k) {
    if (at + bytes > file_bytes) {
      at = 0;
    }
    if (pwrite(fd, block, (size_t)bytes, at) != bytes) {
      return fail("commit_probe: pwrite");
    }
    at += bytes;
    double synced = now();
    if (fdatasync(fd) != 0) {
      return fail("commit_probe: fdatasync");
    }
    latency[k] = now() - synced;
  }
  double seconds = now() - start;
  close(fd);
  unlink(argv[1]);
  qsort(latency, (size_t)count, sizeof *latency, by_value);
  printf("commits %d bytes %ld seconds %.3f per_second %.1f fsync_median_us %.0f fsync_p90_us %.0f\n",
         count, bytes, seconds, count / seconds, latency[(count - 1) / 2] * 1e6,
         latency[(count * 9 - 1) / 10] * 1e6);
  return 0;
}

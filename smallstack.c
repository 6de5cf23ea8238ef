/*
 * Runs 50 rounds of threads on stacks of a chosen size, each recursing to a given depth, then
 * prints totals.
 */
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static long slots[8];
/* Depth 10 makes 11 calls, each adding one to *s, and returns 10. */
static int rec(int n, long *s) { volatile char pad[64]; pad[0] = (char)n; (*s)++; return n <= 0 ? pad[0] : rec(n - 1, s) + 1; }
/* The depth sits above the low eight bits, the thread index below. */
static void *w(void *a) { long i = (long)a; int d = (int)(i >> 8); return (void *)(long)rec(d, &slots[i & 7]); }
int main(int argc, char **argv) {
  size_t ss = strtoul(argv[1], 0, 0); int depth = atoi(argv[2]); int n = argc > 3 ? atoi(argv[3]) : 8;
  pthread_attr_t at; pthread_attr_init(&at); if (pthread_attr_setstacksize(&at, ss)) { puts("bad size"); return 2; }
  long tot = 0;
  for (int r = 0; r < 50; r++) {
    pthread_t t[8];
    for (long i = 0; i < n; i++) pthread_create(&t[i], &at, w, (void *)(((long)depth << 8) | i));
    for (int i = 0; i < n; i++) { void *x; pthread_join(t[i], &x); tot += (long)x; }
  }
  printf("tot %ld slots %ld\n", tot, slots[0]);
  return 0;
}

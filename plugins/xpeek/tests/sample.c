/* A small freestanding program for the compiled-executable fixtures (make_pe.sh). */
#ifndef TABLE
#define TABLE 64
#endif
int table[TABLE];
int counter;
const char message[] = "counting";

static int helper(int x) { return x * 7 + table[x & 63] + message[x & 7]; }

int __attribute__((noinline)) sum(int n) {
  int s = 0;
  for (int i = 0; i < n; ++i) s += helper(i) ^ counter;
  return s;
}

int __attribute__((noinline)) mix(unsigned a, unsigned b) {
  while (b) {
#ifdef OTHER
    a = (a ^ (b & 0xff)) * 33;
#else
    a = a * 31 + (b & 0xff);
#endif
    b >>= 3;
  }
  return (int)a;
}

void start(void) {
  counter = sum(100) + mix(counter, 12345);
  for (;;) {
  }
}

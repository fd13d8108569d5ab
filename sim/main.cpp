/*
 * Prints a fixed JSON error and exits with status 1.
 */
#include <cstdio>

int main() {
  std::fputs("{\"error\":\"tavrin-audio-sim is not available yet\"}\n", stderr);
  return 1;
}

#include <cstdio>

int main() {
  std::fputs("{\"error\":{\"code\":\"internal\",\"op\":\"unknown\",\"osstatus\":0,\"message\":\"not available yet\"}}\n", stderr);
  return 4;
}

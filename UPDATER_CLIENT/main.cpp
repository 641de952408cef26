#include <cstdio>

int main() {
  std::fputs("The launcher's start-up is not built yet.\n", stderr);
  return 1;
}

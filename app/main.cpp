// Program entry. The journal's forms are not built yet: until they are, the
// program says so and exits cleanly.
#include <cstdio>

int main() {
  std::puts("Quorvel: the journal window is not built yet; only the libraries and their tests exist.");
  return 0;
}

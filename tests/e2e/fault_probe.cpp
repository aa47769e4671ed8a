// Installs the updater's fault guard, then faults a few calls deep, as a bug in a run would.
#include <stdexcept>
#include <vector>

#include "failure_report.h"

// Not static: the stack trace names exported functions.
__attribute__((noinline)) int readPastTheEnd(const std::vector<int>& values) {
  return values.at(values.size() + 2);
}

__attribute__((noinline)) int applyPhaseWithABug() {
  std::vector<int> planned{1, 2, 3};
  return readPastTheEnd(planned);
}

int main() {
  installFaultGuard();
  return applyPhaseWithABug();
}

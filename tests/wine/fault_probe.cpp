// An unexpected fault under the program's own fault guard, for the Wine suite: no input makes
// the real updater fault, so this stand-in installs the same guard (client/failure_report)
// and throws from a named function. The guard must print "Panic:" with the stack, append the
// crash record, show the "Updater Error" box, then prompt and exit with code 1.
#include <stdexcept>

#include "failure_report.h"

[[gnu::noinline]] void applyPhaseStandIn(int index) {
  throw std::out_of_range("index " + std::to_string(index) + " outside a list of 3");
}

int main() {
  installFaultGuard();
  applyPhaseStandIn(7);
  return 0;
}

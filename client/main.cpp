#include "platform.h"
#include "run.h"
#include "settings.h"

int main(int argc, char** argv) {
  settings::initWorkingDirectories();
  int code = updaterMain(platform::commandLineArguments(argc, argv));
  // Ends at once: a progress reporter may still be finishing its last line.
  platform::exitProcess(code);
}

// The Tovali desktop application.
#include "src/lib/run.h"
#include "src/lib/startup.h"

int main() {
  tovali::process_startup();
  tovali::run();
}

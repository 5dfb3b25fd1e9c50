// The Tovali desktop application.
#include "src/app/run.h"
#include "src/app/startup.h"

int main() {
  tovali::process_startup();
  tovali::run();
}

// Tovali with the headless shell: the pages are a JSON-lines peer on standard input and output.
#include "src/lib/run.h"
#include "src/lib/startup.h"

int main() {
  tovali::process_startup();
  tovali::run();
}

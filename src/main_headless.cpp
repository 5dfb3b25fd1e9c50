// Tovali with the headless shell: the pages are a JSON-lines peer on standard input and output.
#include "src/app/run.h"
#include "src/app/startup.h"

int main() {
  tovali::process_startup();
  tovali::run();
}

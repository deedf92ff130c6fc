/*
 * Creates the system platform and hands it to the run, which ends the process itself.
 */
#include "keyward/keyward.h"
#include "keyward/platform/platform.h"

int main() {
  auto platform = keyward::platform::makeSystemPlatform();
  keyward::Keyward::main(*platform);
}

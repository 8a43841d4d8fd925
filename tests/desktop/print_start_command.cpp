// Prints the start command of the running program and writes its autostart entry into $HOME; the autostart
// test starts it by names of its own making.
#include <iostream>

#include "desktop/autostart.h"

int main() {
  std::cout << zd::executable_command(true) << "\n";
  zd::set_autostart(true);
  return 0;
}

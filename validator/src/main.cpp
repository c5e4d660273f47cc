// kelvane-validate LIBRARY [--seed N] [--json] [--check NAME]... [--timeout SECONDS] [--list]
#include <iostream>

#include "validator/validator.h"

int main(int argc, char** argv) {
  if (validator::isValidationChild(argc, argv)) return validator::runValidationChild(argc, argv);
  return validator::runValidationCommand(argc, argv, std::cout, std::cerr);
}

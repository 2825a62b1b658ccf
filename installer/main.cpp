/*
 * Hands the arguments to installer_main and returns its exit code.
 */
#include "installer/installer_main.hpp"

int main(int argc, char** argv) { return kivo::installer::installer_main(argc, argv); }

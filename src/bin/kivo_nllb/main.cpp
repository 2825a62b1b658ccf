/*
 * Hands the whole process over to nllb_process_main(), whose result becomes the exit status.
 */
#include "bin/kivo_nllb/nllb_main.hpp"

int main() { return kivo::nllb::nllb_process_main(); }

/*
 * Hands the command line to run; once it returns, main ends with status 0.
 */
#include "desktop/app/app.h"

int main(int argc, char** argv) { ravo_desktop::app::run(argc, argv); }

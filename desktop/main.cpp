/*
 * Passes the command line to RunDesktop and returns its result as the exit status.
 */
#include "desktop_app.h"

int main(int argc, char** argv) { return quorlant::desktop::RunDesktop(argc, argv); }

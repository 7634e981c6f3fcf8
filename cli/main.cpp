/*
 * Passes the process's arguments straight to cli_main, which never returns.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) { varnok::cli_main(argc, argv); }

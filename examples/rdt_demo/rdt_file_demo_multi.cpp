// rdt_file_demo_multi: a file to up to three peers of the channel, learnt from the reliable-data callbacks.
#include "rdt_app.h"

int main(int argc, char **argv) { return rdt_app_main(argc, argv, true); }

// rdt_file_demo: a file to one peer of the channel (-p) over reliable data, and files from that peer.
#include "rdt_app.h"

int main(int argc, char **argv) { return rdt_app_main(argc, argv, false); }

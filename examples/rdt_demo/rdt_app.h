// The program behind rdt_file_demo (one peer) and rdt_file_demo_multi (up to three peers).
#pragma once

int rdt_app_main(int argc, char **argv, bool multi);

/*
 * Hands the command line to the client program and returns its exit code.
 */
#include "client/velmora_client_app.h"

int main(int argc, char **argv) {
    return qv::velmora_client_main(argc, argv);
}

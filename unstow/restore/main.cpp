/*
 * Hands the host's arguments to unstow_main and returns its status.
 */
#include "restore.h"

int main(int argc, char** argv) {
    return restore::unstow_main(argc, argv);
}

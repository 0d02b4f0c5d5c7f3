// tempfile: the pass-file registry. See tempfile.h for the contract.
#include "tempfile.h"

#include "gorv.h"

std::FILE* pass_streams[pass_slot_count];
char* pass_names[pass_slot_count];

void clear_pass_files()
{
    for (int slot = 0; slot < pass_slot_count; slot++) {
        pass_streams[slot] = nullptr;
        pass_names[slot] = nullptr;
    }
}

int create_pass_file(int) { return status_write_failure; }
int reopen_pass_file(int) { return status_read_failure; }
void close_pass_files() {}
void remove_pass_files() {}
